// QuillonServer: the stand-in's server process. It does nothing but wait until
// it is ended; it ends by itself when the service that started it goes away.
#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

int main() {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (;;) {
        ::pause();
    }
}

#pragma once

// Gzip bodies of zero bytes, the shape of a decompression bomb: a few KiB that
// inflate to many MiB. Header-only; the test support library links zlib.
//
//   std::string bomb = quillon::test::gzipZeros(64u << 20);   // about 64 KiB
//   GzipZeros endless;                                       // a member that never ends
//   while (send(endless.feed(1 << 20, false))) {}
#include <algorithm>
#include <string>

#include <zlib.h>

namespace quillon::test {

// A gzip member of zero bytes, compressed piece by piece as it is fed.
class GzipZeros {
public:
    GzipZeros() { deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY); }
    ~GzipZeros() { deflateEnd(&z_); }
    GzipZeros(const GzipZeros &) = delete;
    GzipZeros &operator=(const GzipZeros &) = delete;

    // The compressed bytes of `size` more zeros; `finish` ends the member.
    std::string feed(size_t size, bool finish) {
        static const std::string zeros(1 << 20, '\0');
        std::string out;
        char buffer[1 << 16];
        do {
            const size_t piece = std::min(size, zeros.size());
            size -= piece;
            z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
            z_.avail_in = static_cast<uInt>(piece);
            do {
                z_.next_out = reinterpret_cast<Bytef *>(buffer);
                z_.avail_out = sizeof buffer;
                deflate(&z_, finish && size == 0 ? Z_FINISH : Z_NO_FLUSH);
                out.append(buffer, sizeof buffer - z_.avail_out);
            } while (z_.avail_out == 0);
        } while (size > 0);
        return out;
    }

private:
    z_stream z_{};
};

inline std::string gzipZeros(size_t size) {
    return GzipZeros().feed(size, true);
}

} // namespace quillon::test

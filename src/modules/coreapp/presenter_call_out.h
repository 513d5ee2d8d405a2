#pragma once

// A call out of a presenter (to its window, to a model whose events reach the
// window, to a slot or to a callback its caller supplied) may end the
// presenter: a window may close it from any notice, from a dialog's nested
// loop say, and the owner may delete it there. So a presenter makes every such
// call through callOut, which answers whether the presenter still lives
// afterwards; on false the caller returns at once, touching nothing of it.
//
//   if (!callOut(this, [&] { view->onTurnedOff(id); })) {
//       return;                      // the presenter is gone
//   }
//   view_->closeControlWindow(id);   // still alive: its members may be read
//
// GUI thread only: the liveness token is a guarded pointer, which the
// presenter's destruction on that thread clears.
#include <utility>

#include <QObject>
#include <QPointer>

template <typename F> [[nodiscard]] bool callOut(QObject *presenter, F &&f) {
    const QPointer<QObject> alive(presenter);
    std::forward<F>(f)();
    return !alive.isNull();
}

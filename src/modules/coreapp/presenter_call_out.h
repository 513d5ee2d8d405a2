#pragma once

// A call out of an object (a presenter, a control or a model calling its
// window, a listener of its events, a slot or a callback its caller supplied)
// may end the object: a window may close it from any notice, from a dialog's
// nested loop say, and the owner may delete it there. So such an object makes
// every such call through callOut, which answers whether the object still lives
// afterwards; on false the caller returns at once, touching nothing of it.
//
//   if (!callOut(this, [&] { view->onTurnedOff(id); })) {
//       return;                      // the presenter is gone
//   }
//   view_->closeControlWindow(id);   // still alive: its members may be read
//
// The liveness token is a guarded pointer for a QObject and the weak flag for
// an xbase::SupportWeakCallback (a QObject that is both is watched as a
// QObject). Only on the thread that destroys the object: its destruction
// there clears the token.
#include <type_traits>
#include <utility>

#include <QObject>
#include <QPointer>

#include "xbase/weak_callback.h"

template <typename T, typename F> [[nodiscard]] bool callOut(T *object, F &&f) {
    if constexpr (std::is_base_of_v<QObject, T>) {
        const QPointer<QObject> alive(object);
        std::forward<F>(f)();
        return !alive.isNull();
    } else {
        static_assert(std::is_base_of_v<xbase::SupportWeakCallback, T>,
                      "callOut watches a QObject or an xbase::SupportWeakCallback");
        const std::weak_ptr<xbase::WeakFlag> alive = object->getWeakFlag();
        std::forward<F>(f)();
        return !alive.expired();
    }
}

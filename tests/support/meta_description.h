#pragma once

// Describes a class's own Qt interface, so table tests can compare it with
// what its users connect to. Header-only; needs Qt Core.
//
//   EXPECT_EQ(quillon::test::ownMethods(Foo::staticMetaObject), (QStringList{"signal public changed(int value)"}));

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QStringList>

namespace quillon::test {

// "<signal|slot> <access> [<return type> ]<name>(<type> <parameter name>, ...)".
inline QString describeMethod(const QMetaMethod &m) {
    const char *kind = m.methodType() == QMetaMethod::Signal ? "signal" : "slot";
    const char *access = m.access() == QMetaMethod::Private     ? "private"
                         : m.access() == QMetaMethod::Protected ? "protected"
                                                                : "public";
    QStringList params;
    const QList<QByteArray> types = m.parameterTypes();
    const QList<QByteArray> names = m.parameterNames();
    for (int i = 0; i < types.size(); ++i) {
        const QByteArray name = i < names.size() ? names[i] : QByteArray();
        params << (name.isEmpty() ? QString::fromLatin1(types[i]) : QString::fromLatin1(types[i] + ' ' + name));
    }
    const QString returns = QString::fromLatin1(m.typeName());
    return QStringLiteral("%1 %2 %3%4(%5)")
        .arg(kind, access, returns == "void" ? QString() : returns + ' ', QString::fromLatin1(m.name()),
             params.join(", "));
}

// The class's own signals and slots in declaration order.
inline QStringList ownMethods(const QMetaObject &meta) {
    QStringList out;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        out << describeMethod(meta.method(i));
    }
    return out;
}

// "<type> <name> READ[ WRITE][ NOTIFY <signal>]" for each own property.
inline QStringList ownProperties(const QMetaObject &meta) {
    QStringList out;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty p = meta.property(i);
        QString text = QStringLiteral("%1 %2").arg(QString::fromLatin1(p.typeName()), QString::fromLatin1(p.name()));
        if (p.isReadable()) {
            text += " READ";
        }
        if (p.isWritable()) {
            text += " WRITE";
        }
        if (p.hasNotifySignal()) {
            text += " NOTIFY " + QString::fromLatin1(p.notifySignal().name());
        }
        if (p.isResettable() || p.isConstant() || p.isFinal() || p.isUser() || !p.isDesignable() || !p.isScriptable() ||
            !p.isStored()) {
            text += " (non-default flags)";
        }
        out << text;
    }
    return out;
}

} // namespace quillon::test

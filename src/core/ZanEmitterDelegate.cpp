// SPDX-License-Identifier: MIT
#include <zanbase/ZanEmitterDelegate.h>

// Passes binding, emitting and injecting on to the emitter the delegate refers to. An empty
// pointer given at construction still yields a ZanReference, one that holds no object.
ZanEmitterDelegate::ZanEmitterDelegate(QSharedPointer<QObject> object)
    : ZanDelegate(referenceTo(std::move(object)))
{
    // Stored as ZanEmitter*, the type under which the QVariant conversion hands it out.
    interfaceValue = QVariant::fromValue<ZanEmitter*>(this);
}

ZanEmitterDelegate::~ZanEmitterDelegate() = default;

QSharedPointer<ZanReference> ZanEmitterDelegate::bind0(QSharedPointer<ZanDelegate> delegate)
{
    return forward<ZanEmitter>([&](ZanEmitter* s) { return ZanEmitter::bind(s, delegate); });
}

QObject* ZanEmitterDelegate::zanemit0(const char* typeName, QGenericArgument val0, QGenericArgument val1,
                                      QGenericArgument val2, QGenericArgument val3, QGenericArgument val4,
                                      QGenericArgument val5, QGenericArgument val6, QGenericArgument val7,
                                      QGenericArgument val8, QGenericArgument val9)
{
    return forward<ZanEmitter>([&](ZanEmitter* s) {
        // A QGenericArgument carries only a type name and a data pointer, so the caller's values
        // must stay alive until this call returns. Unused trailing arguments are passed on as they
        // are.
        return ZanEmitter::zanemit(s, typeName, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
    });
}

QObject* ZanEmitterDelegate::inject0(QObject* object)
{
    return forward<ZanEmitter>([&](ZanEmitter* s) { return ZanEmitter::inject(s, object); });
}

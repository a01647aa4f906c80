// SPDX-License-Identifier: MIT
#include <zanbase/ZanStatus.h>

#include <zanbase/ZanDelegate.h>

// Gives services that implement only status() a refusal for every change, explained when reply is
// non-null.
bool ZanStatus::changeStatus(const QJsonObject& change, QJsonObject* reply)
{
    Q_UNUSED(change)
    if (reply)
        *reply =
            QJsonObject{{QStringLiteral("error"), QStringLiteral("nothing of this service can be changed")}};
    return false;
}

QList<QSharedPointer<ZanDelegate>> ZanStatus::delegates()
{
    // Empty, so a walk finds nothing below this service.
    return {};
}

ZanStatus::~ZanStatus() = default;

// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/ZanDbusSubscriber.h>

#include <QJsonObject>

// A bus subscriber that serves a request whose "ok" is true and fails every other one, so a
// test decides which of its requests count as served. Stateless: any thread.
class Probe : public ZanDbusSubscriber
{
public:
    bool invoked(const QUrl&, QJsonObject* request, QJsonObject*) override
    {
        return request && request->value(QStringLiteral("ok")).toBool();
    }
};

// SPDX-License-Identifier: MIT
#pragma once

#include "GreeterService.h"

#include <zanbase/ZanDelegate.h>

/*
 * Forwards GreeterService to whichever greeter is bound now. Built from a plain pointer, it
 * owns the greeter; any thread may call through it.
 */
class Q_DECL_EXPORT GreeterServiceDelegate : public ZanDelegate, public GreeterService
{
public:
    explicit GreeterServiceDelegate(QObject* object);
    ~GreeterServiceDelegate() override;

protected:
    QString greeting0(const QString& name) override;
};

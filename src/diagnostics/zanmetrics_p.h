// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonObject>
#include <QString>

// What the metrics are made of: copies of the services' status members (as the introspection
// pages hold them) and the process's own figures. A member missing is an empty list.
struct ZanMetricsInput
{
    QJsonObject bus;       // "addresses"
    QJsonObject loader;    // "plugins", "loading"
    QJsonObject pools;     // "thread-pools", "job-pools"
    QJsonObject scheduler; // "activities"
    // The cluster bridge's status ("node", "connected"); empty when none shows one.
    QJsonObject cluster;
    double uptimeSeconds = 0;
};

// The metrics as text in the exposition format monitoring systems scrape (version 0.0.4):
// every family with its HELP and TYPE lines, label values escaped. Pure: any thread.
QString zanMetricsText(const ZanMetricsInput& input);

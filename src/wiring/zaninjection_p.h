// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QSharedPointer>

// Lets go of `object` once the outermost injection running on this thread has returned
// (outside the emitter's lock), as the emitter does with what a bind replaced; at once when
// no injection runs here. For owners other than delegates that a newer version replaces.
void zanReleaseAfterInjection(QSharedPointer<QObject> object);

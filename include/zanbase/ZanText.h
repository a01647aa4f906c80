// SPDX-License-Identifier: MIT
#pragma once

#include <zanbase/zanbase_export.h>

#include <QString>

/**
 * A text key that compares and orders without regard to letter case, for ordered maps such as
 * QMap<ZanText, T>. The comparison folds the case of each UTF-16 code unit and compares the folded
 * units by value; it is not locale-aware. No hash function is provided.
 *
 * A plain value: copies are independent, and distinct objects may be used on different threads at
 * once.
 */
class ZANBASE_EXPORT ZanText
{
public:
    ZanText(const QString& text);
    ZanText(const ZanText& other);
    ZanText& operator=(const ZanText& other);
    ~ZanText();

    bool operator==(const ZanText& other) const;
    bool operator<(const ZanText& other) const;

    /// The text as given at construction, with its letter case unchanged.
    const QString& toString() const;

private:
    QString text;
};

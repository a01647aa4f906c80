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
 *
 * @code
 * QMap<ZanText, int> sizes;
 * sizes.insert(QStringLiteral("Content-Length"), 42);
 * const int size = sizes.value(QStringLiteral("content-length")); // 42
 * @endcode
 */
class ZANBASE_EXPORT ZanText
{
public:
    /** Keeps a copy of @p text. */
    ZanText(const QString& text);
    /** Copies @p other. */
    ZanText(const ZanText& other);
    /** Copies @p other. */
    ZanText& operator=(const ZanText& other);
    /** Destroys the copy. */
    ~ZanText();

    /** Equal when the texts are equal with their case folded. */
    bool operator==(const ZanText& other) const;
    /** Orders by the folded code units' values. */
    bool operator<(const ZanText& other) const;

    /** The text as given at construction, with its letter case unchanged. */
    const QString& toString() const;

private:
    QString text;
};

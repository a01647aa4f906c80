// SPDX-License-Identifier: MIT
#include <zanbase/ZanText.h>

// Wraps a string that compares without regard to case: "Abc" equals "abc" and neither sorts before
// the other, while toString() still returns the text as given.
ZanText::ZanText(const QString& text)
    : text(text)
{}

ZanText::ZanText(const ZanText& other) = default;

ZanText& ZanText::operator=(const ZanText& other) = default;

ZanText::~ZanText() = default;

bool ZanText::operator==(const ZanText& other) const
{
    return text.compare(other.text, Qt::CaseInsensitive) == 0;
}

bool ZanText::operator<(const ZanText& other) const
{
    return text.compare(other.text, Qt::CaseInsensitive) < 0;
}

const QString& ZanText::toString() const
{
    return text;
}

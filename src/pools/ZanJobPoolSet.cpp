#include <zanbase/ZanJobPoolSet.h>

ZanJobPoolSet::~ZanJobPoolSet() = default;

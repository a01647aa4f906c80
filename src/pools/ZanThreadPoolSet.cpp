#include <zanbase/ZanThreadPoolSet.h>

ZanThreadPoolSet::~ZanThreadPoolSet() = default;

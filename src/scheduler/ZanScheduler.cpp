#include <zanbase/ZanScheduler.h>

ZanScheduler::~ZanScheduler() = default;

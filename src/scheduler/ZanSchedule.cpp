#include <zanbase/ZanSchedule.h>

ZanSchedule::~ZanSchedule() = default;

#include <zanbase/ZanDbus.h>

ZanDbus::~ZanDbus() = default;

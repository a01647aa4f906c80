#include <zanbase/ZanContext.h>

ZanContext::~ZanContext() = default;

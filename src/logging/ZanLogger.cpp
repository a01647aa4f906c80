#include <zanbase/ZanLogger.h>

ZanLogger::~ZanLogger() = default;

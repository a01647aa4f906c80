#include <zanbase/ZanConfig.h>

ZanConfig::~ZanConfig() = default;

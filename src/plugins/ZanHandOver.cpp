#include <zanbase/ZanHandOver.h>

ZanHandOver::~ZanHandOver() = default;

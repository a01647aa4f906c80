#include <zanbase/ZanEmitter.h>

ZanEmitter::~ZanEmitter() = default;

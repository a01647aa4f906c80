#include <zanbase/ZanLoader.h>

ZanLoader::~ZanLoader() = default;

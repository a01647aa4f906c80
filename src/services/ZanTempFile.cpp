#include <zanbase/ZanTempFile.h>

ZanTempFile::~ZanTempFile() = default;

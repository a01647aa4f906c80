// SPDX-License-Identifier: MIT
#include <zanbase/ZanTempFile.h>

ZanTempFile::~ZanTempFile() = default;

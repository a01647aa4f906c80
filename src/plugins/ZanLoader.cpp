// SPDX-License-Identifier: MIT
#include <zanbase/ZanLoader.h>

ZanLoader::~ZanLoader() = default;

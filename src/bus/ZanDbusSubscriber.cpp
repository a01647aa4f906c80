#include <zanbase/ZanDbusSubscriber.h>

ZanDbusSubscriber::~ZanDbusSubscriber() = default;

#include "platform/DNSConfigurator.h"

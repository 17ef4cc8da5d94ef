#include "platform/LinuxTunnelPlatform.h"

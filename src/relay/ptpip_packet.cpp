#include "relay/ptpip_packet.h"

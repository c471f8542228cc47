#include "net/ptpip_server.h"

namespace net {

const char expected_client_name[] = "Vornaktetherix";
const uint8_t expected_client_guid[16] = {'V', 'o', 'r', 'n', 'a', 'k', 't', 'e',
                                          't', 'h', 'e', 'r', 'i', 'x', ' ', ' '};
const char device_identifier[] = "00000000-0000-0000-0001-111111113040";

void* ptpip_server_thread(void*) { return nullptr; }

}  // namespace net

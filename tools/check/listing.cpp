// The listing mode: every object's handle, size, date and name.
#include <cstdio>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/ptp_data.h"
#include "check/session.h"

namespace check {

namespace {

// Rows are printed as each object's details arrive. If one request fails, the rows so far stay on
// screen, the closing count is left out and the error code is returned.
int list_steps(Session& s) {
    std::vector<uint32_t> handles;
    int rc = object_handles(s, all_storages, &handles);
    if (rc != exit_ok)
        return rc;
    printf("%10s  %12s  %-19s  %s\n", "HANDLE", "SIZE", "DATE", "NAME");
    for (uint32_t handle : handles) {
        ObjectInfo info;
        rc = object_info(s, handle, &info);
        if (rc != exit_ok)
            return rc;
        // The modification date stands in when the camera gives no capture date.
        const std::string& date =
            info.capture_date.empty() ? info.modification_date : info.capture_date;
        char size[24];
        // unknown_size marks an object too large for the 32-bit size field, so only a lower bound
        // can be shown.
        if (info.compressed_size == unknown_size) {
            snprintf(size, sizeof size, ">= 4 GiB");
        } else {
            snprintf(size, sizeof size, "%u", info.compressed_size);
        }
        printf("%10u  %12s  %-19s  %s\n", handle, size, format_ptp_date(date).c_str(),
               info.filename.c_str());
    }
    printf("%zu object%s\n", handles.size(), handles.size() == 1 ? "" : "s");
    return exit_ok;
}

}  // namespace

// Both paths end in finish, even when the session failed to open.
int list_objects(const std::string& address, int timeout_ms) {
    Session s;
    int rc = open_session(address, timeout_ms, &s);
    if (rc != exit_ok)
        return finish(s, rc);
    return finish(s, list_steps(s));
}

}  // namespace check

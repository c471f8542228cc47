// The summary mode: the camera, each storage with its capacity, free space
// and object count, and the number of objects.
#include <cstdio>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/ptp_data.h"
#include "check/report.h"
#include "check/session.h"

namespace check {

namespace {

// Runs the queries in turn on an open session and returns the code of the first that fails;
// closing is left to summary. Lines printed before a failure stay, so the user still sees what was
// learned up to then.
int summary_steps(Session& s) {
    const char* a = s.address.c_str();
    // Shared by the direct calls to operate below, so each dataset must be parsed before the next
    // call.
    ptpip_client::Reply reply;
    int rc = operate(s, ptp::op_get_device_info, {}, &reply, max_dataset_size);
    if (rc != exit_ok)
        return rc;
    DeviceInfo device;
    if (!parse_device_info(reply.data, &device)) {
        return fail(exit_transfer_failed, "%s: the camera's DeviceInfo is malformed (%zu bytes)", a,
                    reply.data.size());
    }
    printf("Camera\n");
    printf("  %-14s %s\n", "manufacturer", device.manufacturer.c_str());
    printf("  %-14s %s\n", "model", device.model.c_str());
    printf("  %-14s %s\n", "firmware", device.device_version.c_str());
    printf("  %-14s %s\n", "serial number", device.serial_number.c_str());
    // Output to a pipe or file is buffered; flushing puts these lines ahead of a slow next query
    // or a message on stderr.
    fflush(stdout);

    rc = operate(s, ptp::op_get_storage_ids, {}, &reply, max_dataset_size);
    if (rc != exit_ok)
        return rc;
    std::vector<uint32_t> storages;
    if (!parse_u32_array(reply.data, &storages)) {
        return fail(exit_transfer_failed, "%s: the camera's storage list is malformed (%zu bytes)",
                    a, reply.data.size());
    }
    // Not a failure: the loop is skipped and the total is still asked for.
    if (storages.empty())
        printf("No storage (no memory card?)\n");
    for (uint32_t id : storages) {
        printf("Storage 0x%08X\n", id);
        // A logical storage ID of 0: the slot is there, the medium is not.
        if ((id & 0xFFFF) == 0) {
            printf("  not available (no medium in this slot)\n");
            // Skips the queries for this ID alone: 0x00010000 ends here, while 0x00010001 has a
            // low half of 1 and goes on.
            continue;
        }
        rc = operate(s, ptp::op_get_storage_info, {id}, &reply, max_dataset_size);
        if (rc != exit_ok)
            return rc;
        StorageInfo storage;
        if (!parse_storage_info(reply.data, &storage)) {
            return fail(exit_transfer_failed,
                        "%s: the camera's StorageInfo of 0x%08X is malformed (%zu bytes)", a, id,
                        reply.data.size());
        }
        printf("  %-14s %s\n", "description", storage.description.c_str());
        if (!storage.volume_label.empty()) {
            printf("  %-14s %s\n", "volume label", storage.volume_label.c_str());
        }
        print_bytes_line("capacity", storage.max_capacity);
        print_bytes_line("free space", storage.free_space);
        std::vector<uint32_t> handles;
        rc = object_handles(s, id, &handles);
        if (rc != exit_ok)
            return rc;
        printf("  %-14s %zu\n", "objects", handles.size());
        fflush(stdout);
    }
    // The total is the camera's own answer for all_storages, not a sum of the counts above, so the
    // two may differ.
    std::vector<uint32_t> handles;
    rc = object_handles(s, all_storages, &handles);
    if (rc != exit_ok)
        return rc;
    printf("Objects: %zu\n", handles.size());
    return exit_ok;
}

}  // namespace

int summary(const std::string& address, int timeout_ms) {
    Session s;
    int rc = open_session(address, timeout_ms, &s);
    // Among the failures of open_session, finish sends CloseSession only for exit_camera_error,
    // when the camera answered OpenSession with an error. rc comes back unchanged.
    if (rc != exit_ok)
        return finish(s, rc);
    printf("Box %s: handshake passed, PTP session open\n", s.address.c_str());
    fflush(stdout);
    // The steps run first and their code decides how finish ends the session. If they succeed but
    // CloseSession fails, that failure becomes the result and the closing line is not printed.
    rc = finish(s, summary_steps(s));
    if (rc == exit_ok)
        printf("Session closed: the box works.\n");
    return rc;
}

}  // namespace check

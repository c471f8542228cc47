# Thin wrapper around CMake. `make run` and `make test` work on a fresh
# Debian 12 machine: they install what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TARGET_BUILD ?= build-mips
JOBS       ?= $(shell nproc)
CTEST_ARGS ?= --output-on-failure --timeout 600 -j$(JOBS)

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 45
SOAK_BUILD ?= build-robust
VM_BUILD ?= build-vm
BENCH_BUILD ?= build-bench

.PHONY: all deps deps-test deps-target build run test test-host test-asan target test-target clean
.PHONY: test-box ipk deps-vm vm-kernel test-vm
.PHONY: fuzz fuzz-smoke fuzz-merge bench soak

all: build

deps:
	@scripts/deps.sh build

deps-test:
	@scripts/deps.sh test

deps-target:
	@scripts/deps.sh target

deps-vm:
	@scripts/deps.sh vm

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/vornaktetherix-server

# The normal build, then the same tests under ASan + UBSan, then the unit and
# component tests built for the target and run under qemu-mips, then the
# system tests against the box binary itself under qemu-mips (label box),
# then the box binary on a real MIPS kernel under qemu-system-mips (label vm).
test: deps-test
	$(MAKE) test-host
	$(MAKE) test-asan
	$(MAKE) test-target
	$(MAKE) test-box
	$(MAKE) test-vm
	$(MAKE) fuzz-smoke

test-host:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) $(CTEST_ARGS) -LE 'box|vm'

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) $(CTEST_ARGS) -LE 'box|vm'

# The box's binary: static, stripped, 32-bit big-endian MIPS, at
# $(TARGET_BUILD)/vornaktetherix-server. The cross-built libraries stay in
# $(TARGET_BUILD)/sysroot between runs.
target: deps-target
	scripts/target-sysroot.sh $(TARGET_BUILD)
	cmake -S . -B $(TARGET_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-musl.cmake \
	  -DVX_TARGET_SYSROOT=$(abspath $(TARGET_BUILD))/sysroot -DCMAKE_BUILD_TYPE=MinSizeRel
	cmake --build $(TARGET_BUILD) -j$(JOBS) --target vornaktetherix-server
	@file $(TARGET_BUILD)/vornaktetherix-server

test-target: target
	cmake --build $(TARGET_BUILD) -j$(JOBS)
	ctest --test-dir $(TARGET_BUILD) $(CTEST_ARGS)

# The system tests once more against $(TARGET_BUILD)/vornaktetherix-server,
# the binary that ships, under qemu-mips with the virtual camera behind the
# kernel (FUSE): built by `make target` first, the tests in the host build.
test-box: deps-test target
	cmake --build $(TARGET_BUILD) -j$(JOBS) --target usbfs_read_probe vcam_serve_probe
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVX_BOX_BUILD=$(abspath $(TARGET_BUILD))
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) $(CTEST_ARGS) -L box

# The guest kernel of the VM rig, cached in $(VM_BUILD)/kernel by its
# configuration's hash (scripts/vm-kernel.sh).
vm-kernel: deps-vm
	JOBS=$(JOBS) scripts/vm-kernel.sh $(VM_BUILD)/kernel

# The box binary, byte for byte, as the server of a big-endian MIPS Malta
# guest on a real kernel (tests/vm): QEMU's usb-mtp as the camera, hot-plug
# through QEMU's monitor, the server restarted by the guest's init.
test-vm: deps-test deps-vm target vm-kernel
	cmake --build $(TARGET_BUILD) -j$(JOBS) --target vx-vm-init vx-vm-loop vx-vm-net fpu_probe_hard fpu_probe_soft
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVX_BOX_BUILD=$(abspath $(TARGET_BUILD)) \
	  -DVX_VM_KERNEL=$(abspath $(VM_BUILD))/kernel/vmlinux
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) $(CTEST_ARGS) -L vm

# The OpenWrt package of the box binary and its procd init script:
# $(TARGET_BUILD)/vornaktetherix_<version>_mips_24kc.ipk (scripts/ipk.sh).
ipk: target
	scripts/ipk.sh $(TARGET_BUILD)/vornaktetherix-server $(TARGET_BUILD)

# The libFuzzer targets (fuzz/) in their own clang build: each for
# FUZZ_SECONDS, all at once; fails on any crash, leak or hang.
fuzz: deps-test
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

# Each fuzz target over its seed corpus and a few seconds (part of make test).
fuzz-smoke: deps-test
	FUZZ_BUILD=$(FUZZ_BUILD) scripts/fuzz.sh --smoke

# What make fuzz found, merged into the committed corpus (fuzz/corpus/):
# only inputs that add coverage.
fuzz-merge: deps-test
	FUZZ_BUILD=$(FUZZ_BUILD) scripts/fuzz.sh --merge

# The benchmarks (bench/) in their own Release build, then one run of all of
# them (a few minutes, root for the network namespaces): one table of figures
# against baselines of the same run. Not tests: nothing here fails on time.
# The box figure runs $(TARGET_BUILD)'s binary and direct reader under qemu-mips;
# the VM rows the same binary and the guest's loop under qemu-system-mips.
bench: deps-test target vm-kernel
	cmake -S . -B $(TARGET_BUILD) -DVX_BENCH=ON
	cmake --build $(TARGET_BUILD) -j$(JOBS) --target bench_usb_direct vx-vm-init vx-vm-loop vx-vm-net
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVX_BENCH=ON \
	  -DVX_BOX_BUILD=$(abspath $(TARGET_BUILD)) -DVX_VM_KERNEL=$(abspath $(VM_BUILD))/kernel/vmlinux
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target benchmarks
	scripts/bench.sh $(BENCH_BUILD)

# Long robustness runs against the shipped server: 10,000 sessions, 100,000
# operations, 10,000 searches (SOAK_SESSIONS, SOAK_OPERATIONS, SOAK_SEARCHES)
# and the long silent-client cases; prints descriptor and memory figures.
soak: deps-test
	SOAK_BUILD=$(SOAK_BUILD) scripts/soak.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TARGET_BUILD) $(VM_BUILD)

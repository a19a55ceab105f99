#include "node/hardware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/testing/test_util.h"
#include "node/hardware_dmi.h"

namespace node {
namespace {

using testing_util::WriteFile;

// A memory device record: size in MB, SMBIOS type code, speed in MHz.
std::string MemoryDevice(uint16_t size_mb, unsigned char type, uint16_t speed) {
  std::string r(0x28, '\0');
  r[0] = 17;
  r[1] = 0x28;
  r[0x0C] = static_cast<char>(size_mb & 0xFF);
  r[0x0D] = static_cast<char>(size_mb >> 8);
  r[0x12] = static_cast<char>(type);
  r[0x15] = static_cast<char>(speed & 0xFF);
  r[0x16] = static_cast<char>(speed >> 8);
  return r + std::string("DIMM\0\0", 6);
}

std::string SmbiosTable() {
  std::string bios(0x18, '\0');
  bios[0] = 0;
  bios[1] = 0x18;
  return bios + std::string("Vendor\0Ver\0\0", 12) + MemoryDevice(0, 0x02, 0) +
         MemoryDevice(8192, 0x1A, 3200) + MemoryDevice(8192, 0x1A, 2666) +
         std::string("\x7f\x04\0\0\0\0", 6) + MemoryDevice(4096, 0x1A, 2666);
}

TEST(ParseSmbiosMemory, FirstInstalledDeviceAndTotalUpToEnd) {
  MemoryInfo mem;
  ParseSmbiosMemory(SmbiosTable(), mem);
  EXPECT_EQ(mem.type, "DDR4");
  EXPECT_EQ(mem.speed, 3200u);
  EXPECT_EQ(mem.size, 16384u);  // the record after the end marker is not counted

  MemoryInfo cut;
  ParseSmbiosMemory(SmbiosTable().substr(0, 40), cut);  // truncated: no crash
  EXPECT_EQ(cut.size, 0u);
}

class Fixture {
 public:
  Fixture() {
    Dir("proc/sys/kernel");
    Dir("etc");
    Dir("lib64");
    Dir("sys/class/dmi/id");
    Dir("sys/firmware/dmi/tables");
    Dir("sys/devices/system/cpu/cpu0/cpufreq");
    Dir("sys/devices/pci0/block/sda/device/driver-sd");
    Dir("sys/devices/pci0/block/sr0/device");
    Dir("sys/devices/virtual/block/loop0");
    Dir("sys/block");
    Dir("sys/devices/pci0/net/eth0/device/driver-e1000");
    Dir("sys/devices/virtual/net/lo");
    Dir("sys/class/net");
    Dir("var/lib/dbus");
    std::string cpuinfo;
    int n = 0;
    for (int pkg = 0; pkg < 2; ++pkg) {
      for (int core = 0; core < 2; ++core) {
        for (int t = 0; t < 2; ++t) {
          cpuinfo += "processor\t: " + std::to_string(n++) +
                     "\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R)  Xeon(R)   CPU "
                     "E5-2680\ncpu MHz\t\t: 1200.456\ncache size\t: 20480 KB\nphysical id\t: " +
                     std::to_string(pkg) + "\ncore id\t\t: " + std::to_string(core) + "\n\n";
        }
      }
    }
    File("proc/cpuinfo", cpuinfo);
    File("proc/meminfo", "MemTotal:       16314104 kB\n");
    File("proc/sys/kernel/hostname", "node-7\n");
    File("proc/sys/kernel/osrelease", "6.1.0-13-amd64\n");
    File("proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1\n");
    File("etc/os-release",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
    File("etc/debian_version", "12.2\n");
    File("etc/machine-id", "0123abcd\n");
    File("lib64/ld-linux-x86-64.so.2", "");
    Link("/usr/share/zoneinfo/Europe/Moscow", "etc/localtime");
    File("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3300000\n");
    const std::string dmi = "sys/class/dmi/id/";
    File(dmi + "sys_vendor", "Dell Inc.\n");
    File(dmi + "product_name", "PowerEdge R630\n");
    File(dmi + "product_serial", "ABC123\n");
    File(dmi + "product_version", "\n");
    File(dmi + "board_name", "02C2CP\n");
    File(dmi + "chassis_type", "23\n");
    File(dmi + "bios_vendor", "Dell Inc.\n");
    File(dmi + "bios_date", "01/05/2023\n");
    File("sys/firmware/dmi/tables/DMI", SmbiosTable());
    File("sys/devices/pci0/block/sda/size", "1953525168\n");
    File("sys/devices/pci0/block/sda/device/vendor", "ATA     \n");
    File("sys/devices/pci0/block/sda/device/model", "Samsung SSD 860 \n");
    File("sys/devices/pci0/block/sda/device/vpd_pg80", std::string("\0\x80\0\x08S3Z9NB0K", 12));
    Link("driver-sd", "sys/devices/pci0/block/sda/device/driver");
    Link("../devices/pci0/block/sda", "sys/block/sda");
    Link("../devices/pci0/block/sr0", "sys/block/sr0");
    Link("../devices/virtual/block/loop0", "sys/block/loop0");
    File("sys/devices/pci0/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
    File("sys/devices/pci0/net/eth0/speed", "1000\n");
    Link("driver-e1000", "sys/devices/pci0/net/eth0/device/driver");
    Link("../../devices/pci0/net/eth0", "sys/class/net/eth0");
    Link("../../devices/virtual/net/lo", "sys/class/net/lo");
  }
  void File(const std::string& rel, const std::string& data) { WriteFile(dir_.File(rel), data); }
  InventoryRoots Roots() const { return InventoryRoots{dir_.path(), false}; }

 private:
  void Dir(const std::string& rel) {
    std::string path = dir_.path();
    size_t pos = 0;
    while (pos != std::string::npos) {
      pos = rel.find('/', pos + 1);
      ::mkdir((path + "/" + rel.substr(0, pos)).c_str(), 0755);
    }
  }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), dir_.File(rel).c_str()), 0) << rel;
  }
  testing_util::TempDir dir_;
};

class TakeInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::unsetenv("TZ");
  }
  void TearDown() override {
    if (!saved_tz_.empty()) ::setenv("TZ", saved_tz_.c_str(), 1);
  }
  std::string saved_tz_;
};

TEST_F(TakeInventoryTest, PhysicalMachineFixture) {
  Fixture f;
  Inventory inv = TakeInventory(f.Roots());
  EXPECT_EQ(inv.sysinfo.version, "0.9.5");
  EXPECT_EQ(inv.node.hostname, "node-7");
  EXPECT_EQ(inv.node.machineid, "0123abcd");
  EXPECT_EQ(inv.node.hypervisor, "");
  EXPECT_EQ(inv.node.timezone, "Europe/Moscow");
  EXPECT_EQ(inv.os.name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(inv.os.vendor, "debian");
  EXPECT_EQ(inv.os.version, "12");
  EXPECT_EQ(inv.os.release, "12.2");
  EXPECT_EQ(inv.os.architecture, "amd64");
  EXPECT_EQ(inv.kernel.release, "6.1.0-13-amd64");
  EXPECT_EQ(inv.product.vendor, "Dell Inc.");
  EXPECT_EQ(inv.product.name, "PowerEdge R630");
  EXPECT_EQ(inv.product.version, "");
  EXPECT_EQ(inv.product.serial, "ABC123");
  EXPECT_EQ(inv.chassis.type, 23u);
  EXPECT_EQ(inv.bios.date, "01/05/2023");
  EXPECT_EQ(inv.cpu.vendor, "GenuineIntel");
  EXPECT_EQ(inv.cpu.model, "Intel(R) Xeon(R) CPU E5-2680");
  EXPECT_EQ(inv.cpu.speed, 3300u);
  EXPECT_EQ(inv.cpu.cache, 20480u);
  EXPECT_EQ(inv.cpu.cpus, 2u);
  EXPECT_EQ(inv.cpu.cores, 4u);
  EXPECT_EQ(inv.cpu.threads, 8u);
  EXPECT_EQ(inv.memory.type, "DDR4");
  EXPECT_EQ(inv.memory.speed, 3200u);
  EXPECT_EQ(inv.memory.size, 16384u);
  ASSERT_EQ(inv.storage.size(), 1u);  // loop0 (virtual) and sr0 (optical) skipped
  EXPECT_EQ(inv.storage[0].name, "sda");
  EXPECT_EQ(inv.storage[0].driver, "driver-sd");
  EXPECT_EQ(inv.storage[0].vendor, "ATA");
  EXPECT_EQ(inv.storage[0].model, "Samsung SSD 860");
  EXPECT_EQ(inv.storage[0].serial, "S3Z9NB0K");
  EXPECT_EQ(inv.storage[0].size, 1000u);
  ASSERT_EQ(inv.network.size(), 1u);  // lo is virtual
  EXPECT_EQ(inv.network[0].name, "eth0");
  EXPECT_EQ(inv.network[0].driver, "driver-e1000");
  EXPECT_EQ(inv.network[0].macaddress, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(inv.network[0].speed, 1000u);
}

TEST_F(TakeInventoryTest, VirtualMachineAndMissingSources) {
  Fixture f;
  f.File("sys/class/dmi/id/sys_vendor", "QEMU\n");
  f.File("sys/firmware/dmi/tables/DMI", "");
  f.File("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "");
  ::setenv("TZ", ":America/New_York", 1);
  Inventory inv = TakeInventory(f.Roots());
  EXPECT_EQ(inv.node.hypervisor, "kvm");
  EXPECT_EQ(inv.node.timezone, "America/New_York");
  EXPECT_EQ(inv.cpu.cpus, 0u);  // not told when virtualised
  EXPECT_EQ(inv.cpu.cores, 0u);
  EXPECT_EQ(inv.cpu.threads, 8u);
  EXPECT_EQ(inv.cpu.speed, 1200u);     // from cpuinfo, rounded
  EXPECT_EQ(inv.memory.size, 15931u);  // MemTotal in MB without the table
  EXPECT_EQ(inv.memory.type, "");

  Inventory empty = TakeInventory(InventoryRoots{"/nonexistent-root", false});
  EXPECT_EQ(empty.node.hostname, "");
  EXPECT_TRUE(empty.storage.empty());
  EXPECT_FALSE(empty.node.machineid.empty());  // made up, not written anywhere
}

TEST(TakeInventory, TimestampIsRfc3339WithLocalOffset) {
  Inventory inv = TakeInventory(InventoryRoots{"/nonexistent-root", false});
  const std::string& ts = inv.sysinfo.timestamp;
  ASSERT_GE(ts.size(), 20u) << ts;
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[10], 'T');
  EXPECT_TRUE(ts.back() == 'Z' || ts[ts.size() - 3] == ':') << ts;
}

}  // namespace
}  // namespace node

// The lvm module end to end: ApplyState over a real listener, the
// StateService on a registry whose lvm is built over host seams with the
// stand-in LVM tools on PATH; the first run creates the VG, the second
// finds it converged.
#include "statemgmt/lvm_standin.h"
#include "statemgmt/modules/lvm/lvm.h"
#include "statemgmt/storage_service.h"

namespace qmhub::statemgmt::testing {
namespace {

TEST_F(StorageServiceTest, LvmVolumeGroupOverTheStandins) {
  TempRoot root;
  StandinTools tools;
  LvmStandins lvm(tools);
  std::shared_ptr<const host::Host> h = root.Host(&tools);
  Start({{"lvm", [h] { return lvm::New(h); }}});
  const std::string yaml = "lvm: {data: {state: present, vg: data, pvs: [/dev/sdb]}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "created VG data");
  EXPECT_EQ(lvm.Changes(), (std::vector<std::string>{"vgcreate data /dev/sdb"}));
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
  EXPECT_EQ(lvm.Changes().size(), 1u);
}

}  // namespace
}  // namespace qmhub::statemgmt::testing

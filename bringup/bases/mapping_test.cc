// Mapping the launched topology onto the logical testbed: binding, the
// interface cross reference, content transfer, merge and the pipeline, with a
// golden testbed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bringup/bases/bases.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/topology/loader.h"
#include "platform/topology/topology.h"
#include "platform/utils/argv.h"
#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace korvo {
// Failures show values in their literal form.
void PrintTo(const Value& v, std::ostream* os) { *os << v.repr(); }
}  // namespace korvo

namespace korvo::bringup::bases {
namespace {

Value Y(std::string_view text) { return yaml::load(text); }

class Worker : public BringUpWorkerBase {
 public:
  using BringUpWorkerBase::BringUpWorkerBase;
};

// Records of "korvo.bringup.bases" as "LEVEL message".
std::vector<std::string> records(const log::CaptureLogs& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    // Other loggers are dropped because many tests compare the whole list for equality, and a
    // record from elsewhere would break them.
    if (r.logger != "korvo.bringup.bases") continue;
    const char* level = r.level == log::DEBUG     ? "DEBUG"
                        : r.level == log::INFO    ? "INFO"
                        : r.level == log::WARNING ? "WARNING"
                        : r.level == log::ERROR   ? "ERROR"
                                                  : "OTHER";
    out.push_back(std::string(level) + " " + r.message);
  }
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The testbed maps and device lists are static members shared by all workers, so what one test
// stores there would be seen by the next. SetUp saves them together with the argument vector, the
// module logger's level and the pause, and TearDown puts them back. A test may therefore assign to
// them freely, but a further static that a test starts to change needs its own saved_ member here.
class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_argv_ = utils::argv::sys_argv();
    // Leaves a bare program name, so flags given to the test binary are not in sys_argv() when
    // make() builds a worker.
    utils::argv::sys_argv() = {"/usr/bin/tool"};
    saved_static_ = BringUpWorkerBase::static_lab_map;
    saved_logical_ = BringUpWorkerBase::logical_lab_map;
    saved_virtual_ = BringUpWorkerBase::logical_virtual_devices;
    saved_physical_ = BringUpWorkerBase::logical_physical_devices;
    saved_devices_ = BringUpBase::logical_devices;
    saved_level_ = logger().level();
    saved_pause_ = BringUpWorkerBase::actual_tb_yaml_pause_seconds;
    // New dicts are assigned instead of emptying the old ones. Copying a Value shares its
    // container, so clearing in place would also empty what saved_static_ and saved_logical_ hold.
    BringUpWorkerBase::static_lab_map = Value::dict();
    BringUpWorkerBase::logical_lab_map = Value::dict();
  }
  void TearDown() override {
    utils::argv::sys_argv() = saved_argv_;
    BringUpWorkerBase::static_lab_map = saved_static_;
    BringUpWorkerBase::logical_lab_map = saved_logical_;
    BringUpWorkerBase::logical_virtual_devices = saved_virtual_;
    BringUpWorkerBase::logical_physical_devices = saved_physical_;
    BringUpBase::logical_devices = saved_devices_;
    logger().set_level(saved_level_);
    BringUpWorkerBase::actual_tb_yaml_pause_seconds = saved_pause_;
    // The root level is not among the saved values; it goes to a fixed WARNING whatever a test did
    // to it.
    log::root().set_level(log::WARNING);
  }
  // A worker whose logical testbed is `logical`; DEBUG on the module logger.
  template <class W = Worker>
  std::unique_ptr<W> make(const Value& logical = Value::dict(), WorkerArgs args = {}) {
    auto worker = std::make_unique<W>(args);
    worker->initialize();
    // initialize() has already run when a literal testbed is put in, so the list of logical
    // devices has to be derived again from the new map. With a logical_testbed_file in args both
    // steps are skipped, `logical` is ignored, and what initialize() set up stays in place.
    if (!args.logical_testbed_file.truthy()) {
      BringUpWorkerBase::logical_lab_map = logical;
      BringUpBase::logical_devices = worker->_get_logical_devices();
    }
    // Comes after initialize() so that, whatever level that call left behind, the DEBUG lines the
    // tests compare are recorded.
    logger().set_level(log::DEBUG);
    return worker;
  }

 private:
  std::vector<std::string> saved_argv_;
  Value saved_static_, saved_logical_, saved_virtual_, saved_physical_, saved_devices_;
  int saved_level_ = 0;
  double saved_pause_ = 0;
};

// ---------------------------------------------------------------------------
// Binding actual interfaces to logical ones.

struct BindCase {
  const char* name;
  const char* logical_interfaces;    // of logical device L
  const char* actual_interfaces;     // of actual device A
  std::vector<const char*> aliases;  // per actual interface, "" = no alias
  std::vector<std::string> logs;     // after the start message
};

TEST_F(MappingTest, BindsFirstFreeLogicalInterfaceWithSameTypeAndLink) {
  // For each actual interface the logical ones are tried in the order written. In the row with
  // three interfaces and no link on B's rival A, eth1 (type e, link l) meets A, whose type is
  // equal but whose link is missing, which is logged; B differs in type and is passed over
  // silently; C matches. In the ERROR row A is skipped because it is marked, while B and C are
  // both reported, B even though it has a type, since the type missing is that of eth1.
  const BindCase cases[] = {
      {"first free in order",
       "{A: {type: e, link: l}, B: {type: e, link: l}}",
       "{eth1: {type: e, link: l}, eth2: {type: e, link: l}}",
       {"A", "B"},
       {"DEBUG Bound logical (device L, interface A) to actual (device A, interface eth1).",
        "DEBUG Bound logical (device L, interface B) to actual (device A, interface eth2)."}},
      {"one logical for two actual: the second keeps its own alias",
       "{A: {type: e, link: l}}",
       "{eth1: {type: e, link: l}, eth2: {type: e, link: l, alias: own}}",
       {"A", "own"},
       {"DEBUG Bound logical (device L, interface A) to actual (device A, interface eth1)."}},
      {"marker present but false counts as bound",
       "{A: {type: e, link: l, boundToInterface: false}, B: {type: e, link: l}}",
       "{eth1: {type: e, link: l}}",
       {"B"},
       {"DEBUG Bound logical (device L, interface B) to actual (device A, interface eth1)."}},
      {"actual interface without type: one ERROR per unmarked logical interface",
       "{A: {type: e, link: l, boundToInterface: true}, B: {type: e, link: l}, C: {link: l}}",
       "{eth1: {link: l}}",
       {""},
       {"ERROR No type found for logical device L interface B.",
        "ERROR No type found for logical device L interface C."}},
      {"equal type without link is passed over",
       "{A: {type: e}, B: {type: x, link: l}, C: {type: e, link: l}}",
       "{eth1: {type: e, link: l}}",
       {"C"},
       {"DEBUG No link found for interface A in device L topology.",
        "DEBUG Bound logical (device L, interface C) to actual (device A, interface eth1)."}},
      {"actual interface without link is not offered",
       "{A: {type: e, link: l}}",
       "{eth1: {type: e}}",
       {""},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The logical device is L and the actual one A in every row, tied together by dev_name_xref
    // below, so the rows only spell out interfaces.
    auto w = make(Y(std::string("topology: {L: {interfaces: ") + c.logical_interfaces + "}}"));
    w->lab_map = Y(std::string("topology: {A: {interfaces: ") + c.actual_interfaces + "}}");
    w->dev_name_xref = Y("{A: L}");
    log::CaptureLogs capture;
    w->_add_interface_aliases();
    std::vector<std::string> expected = {
        "DEBUG Starting logical to physical interface name mapping..."};
    expected.insert(expected.end(), c.logs.begin(), c.logs.end());
    EXPECT_EQ(records(capture), expected);
    std::size_t i = 0;
    for (const auto& [name, intf] : w->lab_map.at("topology").at("A").at("interfaces").as_dict()) {
      // Has to be an ASSERT: with more interfaces than listed aliases, the next line would index
      // past the end of the vector.
      ASSERT_LT(i, c.aliases.size());
      // get() on a missing key yields None, whose text is "None", so an empty string in the table
      // is compared as "None". A real alias spelled "None" could not be told apart here.
      EXPECT_EQ(intf.get("alias").str(), *c.aliases[i] ? c.aliases[i] : "None") << name.str();
      ++i;
    }
  }
}

TEST_F(MappingTest, BindingGuardsAndReverseLookup) {
  auto w = make(Y("topology: {L: {interfaces: {A: {type: e, link: l}}}, M: {}}"));
  w->dev_name_xref = Y("{a1: L, a2: L, a3: M}");
  const Value intf = Y("{type: e, link: l}");
  // Each row stops at a different guard, returns false and logs exactly one line. In the first row
  // the logical testbed does have a topology; it is the missing link of the offered interface that
  // leads to this message. _add_interface_aliases() does not offer such an interface, so this
  // guard is reached here by calling the method directly.
  struct {
    const char* device;
    Value interface;
    const char* log;
  } cases[] = {
      {"L", Y("{type: e}"), "DEBUG No topology found in original testbed config."},
      {"X", intf, "DEBUG Logical device X not found in original testbed config topology."},
      {"M", intf, "DEBUG No interfaces found for logical device M."},
  };
  for (const auto& c : cases) {
    log::CaptureLogs capture;
    EXPECT_FALSE(w->_logical_itf_name_assign_succeeded(c.device, c.interface));
    EXPECT_EQ(records(capture), std::vector<std::string>{c.log});
  }
  // Not a key error: reaches the caller, naming the place.
  BringUpWorkerBase::logical_lab_map = Y("topology: {L: {interfaces: {Gi0/2: null}}}");
  // A try block instead of EXPECT_THROW, because the message is checked as well. The key Gi0/2 has
  // a slash of its own and shows up unescaped in the path.
  try {
    w->_logical_itf_name_assign_succeeded("L", intf);
    ADD_FAILURE() << "no TypeError";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "topology/L/interfaces/Gi0/2 is NoneType, not a mapping");
  }
  // Both a1 and a2 stand for L; the reverse lookup returns the first in the cross reference. A
  // logical name that nobody maps to gives None, not an error.
  EXPECT_EQ(w->_get_actual_device_name("L").str(), "a1");
  EXPECT_TRUE(w->_get_actual_device_name("Q").is_none());
  // Device aliases: replaced, and names not in lab_map ignored.
  w->lab_map = Y("devices: {a1: {alias: old}, z: {}}");
  w->_add_device_aliases();
  EXPECT_EQ(w->lab_map, Y("devices: {a1: {alias: L}, z: {}}"));
}

// ---------------------------------------------------------------------------
// Interface cross reference.

TEST_F(MappingTest, CrossReferenceMatchesLinkAndAliasOrOwnName) {
  // An interface matches when the links are equal and its alias, or its own name if it has no
  // alias, equals the logical name. An alias hides the own name: Gi1 with alias X is compared as X
  // and finds nothing. In the last row device a writes Gi1: eth1 for L, then b writes Gi1: eth1
  // again and adds Gi2: eth2. Had b started a fresh inner mapping or been refused, one of its
  // entries or a's share would not be merged as expected.
  struct {
    const char* name;
    const char* actual;    // topology of lab_map
    const char* xref;      // dev_name_xref
    const char* expected;  // dev_intf_xref
  } cases[] = {
      {"by alias", "{a: {interfaces: {eth1: {link: l, alias: Gi1}}}}", "{a: L}",
       "{L: {Gi1: eth1}}"},
      {"by own name without alias", "{a: {interfaces: {Gi1: {link: l}}}}", "{a: L}",
       "{L: {Gi1: Gi1}}"},
      {"own name equal but another alias", "{a: {interfaces: {Gi1: {link: l, alias: X}}}}",
       "{a: L}", "{}"},
      {"other link", "{a: {interfaces: {Gi1: {link: m}}}}", "{a: L}", "{}"},
      {"two actual devices on one logical device share one inner mapping",
       "{a: {interfaces: {eth1: {link: l, alias: Gi1}}}, b: {interfaces: {eth1: {link: l, alias: "
       "Gi1}, eth2: {link: k, alias: Gi2}}}}",
       "{a: L, b: L}", "{L: {Gi1: eth1, Gi2: eth2}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The logical side is the same for all rows: Gi1 has link l and Gi2 has link k. A row's
    // outcome therefore depends on its actual interfaces alone.
    auto w = make(Y("topology: {L: {interfaces: {Gi1: {link: l}, Gi2: {link: k}}}}"));
    w->lab_map = Y(std::string("topology: ") + c.actual);
    w->dev_name_xref = Y(c.xref);
    w->_populate_intf_name_xref();
    EXPECT_EQ(w->dev_intf_xref.str(), Y(c.expected).str());
  }
}

TEST_F(MappingTest, CrossReferenceGuardsLogAndGoOn) {
  auto w = make(Y("topology: {L: {interfaces: {Gi0: {}, Gi1: {link: l}}}}"));
  // Three devices for three outcomes: a has a usable interface next to one without a link, b maps
  // to a logical device X that the logical topology lacks, and c has null as its topology entry.
  // The log order below follows this order.
  w->dev_name_xref = Y("{a: L, b: X, c: L}");
  w->lab_map =
      Y("topology: {a: {interfaces: {e0: {}, e1: {link: l, alias: Gi1}}}, b: {interfaces: {e1: "
        "{link: l}}}, c: null}");
  log::CaptureLogs capture;
  w->_populate_intf_name_xref();
  EXPECT_EQ(w->dev_intf_xref, Y("{L: {Gi1: e1}}"));
  // The first two lines belong to a: e0 has no link, then e1 is compared with Gi0, which has none
  // either, before Gi1 matches. The third line is for b, whose e1 does have a link; what is absent
  // is X on the logical side. The last line is c's null entry. None of these stops the walk over
  // the remaining devices.
  EXPECT_EQ(records(capture), (std::vector<std::string>{
                                  "DEBUG Found no link for actual device a interface e0.",
                                  "DEBUG Found no link for logical device L interface Gi0.",
                                  "DEBUG Found no link for actual device b interface e1.",
                                  "DEBUG No testbed configuration found.",
                              }));
  // A value that cannot be walked is no guard's business.
  w->lab_map = Y("topology: {a: {interfaces: null}}");
  EXPECT_THROW(w->_populate_intf_name_xref(), TypeError);
  w->lab_map = Y("{}");
  capture.clear();
  w->_populate_intf_name_xref();
  // Only the first record is compared here, the one for device a.
  EXPECT_EQ(records(capture).front(),
            "DEBUG Found no interfaces for actual device a in testbed configuration");
  // The first call in this test had left {L: {Gi1: e1}}. An empty result shows that the cross
  // reference is rebuilt from nothing on each successful call, not added to.
  EXPECT_EQ(w->dev_intf_xref, Value::dict());
  // A logical interface that is none ends the device's walk where the walk
  // meets it; what was bound before it stays.
  BringUpWorkerBase::logical_lab_map =
      Y("topology: {L: {interfaces: {Gi1: {link: l}, Gi2: null, Gi3: {link: k}}}}");
  // Traced for device a: its Gi1 matches the logical Gi1 at once and is stored. Its Gi3 is
  // compared with Gi1, then meets the null Gi2, and the walk ends there. The logical Gi3 has the
  // same link k but is never reached, so it is missing from the result.
  w->dev_name_xref = Y("{a: L}");
  w->lab_map = Y("topology: {a: {interfaces: {Gi1: {link: l}, Gi3: {link: k}}}}");
  capture.clear();
  w->_populate_intf_name_xref();
  EXPECT_EQ(w->dev_intf_xref, Y("{L: {Gi1: Gi1}}"));
  EXPECT_EQ(records(capture), std::vector<std::string>{"DEBUG No testbed configuration found."});
}

TEST_F(MappingTest, SameNameTransferAndPresence) {
  auto w =
      make(Y("topology: {L: {interfaces: {eth1: {boundToInterface: true, mtu: 9000, type: e}, Gi2: "
             "{speed: 10}}}}"));
  w->lab_map = Y("topology: {a: {interfaces: {eth1: {type: e, link: l}, eth2: {alias: Gi2}}}}");
  // "gone" has no entry in the topology of lab_map. It must be passed over without an error and
  // without creating an entry, which the comparison of the whole map below confirms.
  w->dev_name_xref = Y("{a: L, gone: L}");
  w->_update_interface_data_for_interfaces_with_same_name();
  // eth1 is paired by its own name and gains mtu; eth2 is paired through its alias Gi2 and gains
  // speed, while keeping its actual name. The boundToInterface marker is bookkeeping of the
  // binding step and must not reach lab_map.
  EXPECT_EQ(w->lab_map, Y("topology: {a: {interfaces: {eth1: {type: e, link: l, mtu: 9000}, eth2: "
                          "{alias: Gi2, speed: 10}}}}"));
  // The marker is also taken out of the logical testbed itself, not merely left out of the copy.
  EXPECT_FALSE(w->logical_lab_map.at("topology")
                   .at("L")
                   .at("interfaces")
                   .at("eth1")
                   .contains("boundToInterface"));
  // Presence means being a key or being the alias of some entry. Looking for Gi2 has to inspect
  // every entry's alias, which is why a null entry raises in the last check.
  const Value ifs = Y("{eth1: {alias: Gi1}, eth2: {}}");
  EXPECT_TRUE(w->_interface_is_present("eth2", ifs));
  EXPECT_TRUE(w->_interface_is_present("Gi1", ifs));
  EXPECT_FALSE(w->_interface_is_present("Gi2", ifs));
  EXPECT_THROW(w->_interface_is_present("Gi2", Y("{eth1: null}")), TypeError);
}

// ---------------------------------------------------------------------------
// Content transfer.

TEST_F(MappingTest, TransferRekeysSharesAndCopiesAsStated) {
  auto w = make(Y(R"(
devices:
  L: {os: x, logical: true}
  S: {os: s}
topology:
  L: {interfaces: {Gi1: {type: e, link: l, mtu: 1}, Lo0: {ip: 1}, Gi9: {type: e}, Gi8: {}}}
  S: {interfaces: {eth1: {link: k}}}
)"));
  w->lab_map = Y(R"(
topology:
  A: {interfaces: {eth1: {alias: Gi1, link: l}, eth9: {alias: Gi9}, eth8: {alias: Gi8}}}
  S: {}
)");
  w->dev_name_xref = Y("{A: L, S: S}");
  // Gi9 is left out on purpose, although lab_map knows it as the alias of eth9. This gives L all
  // the kinds of interface: Gi1 and Gi8 are bound and move to eth1 and eth8, Lo0 is unknown on the
  // actual side and is copied under its own name, and Gi9 is known but not bound and gets dropped
  // with a log line.
  w->dev_intf_xref = Y("{L: {Gi1: eth1, Gi8: eth8}}");
  const Value logical = BringUpWorkerBase::logical_lab_map;
  // Taken before the call, since the topology section loses its key L during the transfer.
  // Afterwards this pair of handles is the way to reach the user's original entries.
  const Value user_l = logical.at("devices").at("L");
  const Value user_topology_l = logical.at("topology").at("L");
  log::CaptureLogs capture;
  w->_populate_enhanced_logical_lab_map();
  const Value& e = w->enhanced_logical_lab_map;
  // The outer mapping is new, but the sections inside it are the class-level ones, and devices/A
  // is the very node stored at devices/L. A change made through one of these paths shows through
  // the others, so later steps have to take copies before they write elsewhere.
  EXPECT_FALSE(same(e, logical));
  EXPECT_TRUE(same(e.at("devices"), logical.at("devices")));
  EXPECT_TRUE(same(e.at("devices").at("A"), user_l));
  // Devices keep the logical name L beside the actual name A, while in the topology section
  // checked next A takes the place of L.
  EXPECT_EQ(e.at("devices"), Y("{L: {os: x}, S: {os: s}, A: {os: x}}"));
  // Gi9 is known but not bound; Gi8 has an empty mapping and is bound.
  EXPECT_EQ(e.at("topology"),
            Y("{S: {interfaces: {eth1: {link: k}}}, A: {interfaces: {eth1: {link: l, mtu: 1}, "
              "Lo0: {ip: 1}, eth8: {}}}}"));
  // The actual side only loses the entry S, which had no interfaces. The logical content, such as
  // mtu, is not yet in lab_map; bringing it there is the job of the merge.
  EXPECT_EQ(w->lab_map.at("topology"),
            Y("{A: {interfaces: {eth1: {alias: Gi1, link: l}, eth9: {alias: Gi9}, eth8: {alias: "
              "Gi8}}}}"));
  // The loose device key removal and the strict interface key removal.
  const auto lines = records(capture);
  // S has no key named logical, yet it gets the same "Ignoring key" line as L, which is the loose
  // form. Interface keys are reported as "Did not find" when absent, as with type in the empty
  // Gi8. Lines are looked up one by one, so their order and any additional lines are not fixed
  // here.
  for (const char* line : {
           "DEBUG Ignoring key logical in original testbed topology for logical device L.",
           "DEBUG Ignoring key logical in original testbed topology for logical device S.",
           "DEBUG Ignoring key type in original testbed topology for logical device L.",
           "DEBUG Did not find key boundToInterface in original testbed topology for logical "
           "device L.",
           "DEBUG Did not find key type in original testbed topology for logical device L.",
           "DEBUG Detected interface Lo0 specified only in logical testbed. Copying it to the "
           "actual testbed ...",
           "DEBUG Did not find any actual interface bound to logical device L, interface Gi9.",
           // S has no interfaces on the actual side: its entry leaves lab_map and
           // its logical interface counts as unknown there.
           "DEBUG Detected interface eth1 specified only in logical testbed. Copying it to the "
           "actual testbed ...",
       })
    EXPECT_TRUE(has(lines, line)) << line;
  // The actual name's topology entry is a copy: the user's entry is intact.
  EXPECT_FALSE(same(e.at("topology").at("A"), user_topology_l));
  // Type is gone from the copy under A but still present here, which shows that the key removal
  // worked on the copy.
  EXPECT_EQ(user_topology_l.at("interfaces").at("Gi1"), Y("{type: e, link: l, mtu: 1}"));
  // The sections themselves are the class-level configuration's.
  e.at("topology").at("A").at("interfaces").at("eth1").set("mtu", 2);
  // Reads through the handle taken from the class before the call, and sees the 2 written through
  // the worker's enhanced map.
  EXPECT_EQ(logical.at("topology").at("A").at("interfaces").at("eth1").at("mtu").as_int(), 2);
}

TEST_F(MappingTest, ServersWithLogicalServicesAreRemoved) {
  // One service with logical: true is enough to remove the whole server, so s1 goes together with
  // its non-logical service a. A server without services, or with a service that has no logical
  // key, stays.
  auto w = make(Y(R"(
testbed:
  servers:
    s1: {services: {a: {logical: false}, b: {logical: true}}}
    s2: {address: 1}
    s3: {services: {a: {}}}
)"));
  w->_remove_servers_with_logical_services();
  EXPECT_EQ(w->logical_lab_map.at("testbed").at("servers"),
            Y("{s2: {address: 1}, s3: {services: {a: {}}}}"));
}

// ---------------------------------------------------------------------------
// Name alias and merge.

TEST_F(MappingTest, TestbedNameAliasTable) {
  // The name moves to the alias when there is no alias yet. When both exist the alias wins and the
  // name is dropped, with a warning only if the two differ. A missing name, or a missing testbed
  // section, is just logged.
  struct {
    const char* before;
    const char* after;
    std::vector<std::string> logs;
  } cases[] = {
      {"testbed: {name: mytb}", "testbed: {alias: mytb}", {}},
      {"testbed: {name: a, alias: b}",
       "testbed: {alias: b}",
       {"WARNING Removing name a from testbed config."}},
      {"testbed: {name: a, alias: a}", "testbed: {alias: a}", {}},
      {"testbed: {alias: a}",
       "testbed: {alias: a}",
       {"DEBUG No testbed name found in logical config."}},
      {"{}", "{}", {"DEBUG No testbed name found in logical config."}},
  };
  auto w = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // const covers the handle, not the content: the method edits the mapping in place, and the
    // same tb is compared afterwards.
    const Value tb = Y(c.before);
    log::CaptureLogs capture;
    w->_testbed_name_alias_processing(tb);
    EXPECT_EQ(tb, Y(c.after));
    std::vector<std::string> expected = {"DEBUG Doing testbed name/alias processing ..."};
    expected.insert(expected.end(), c.logs.begin(), c.logs.end());
    EXPECT_EQ(records(capture), expected);
  }
  // A section that is present but null is not treated like a missing one; it raises.
  EXPECT_THROW(w->_testbed_name_alias_processing(Y("testbed: null")), TypeError);
}

TEST_F(MappingTest, MergeLeavesListsSkipRuleAndConflicts) {
  // Values flow from `from` into `to`, so "old value" in a warning is the destination's and "new
  // value" the user's. Replacing null, false, an empty text or an empty list is no conflict and
  // gives no warning, nor does writing an equal value. Keys are used as they are and the path is
  // not split to find them again: a/b stays one key and 7 stays a number.
  struct {
    const char* name;
    const char* from;
    const char* to;
    const char* result;
    std::vector<std::string> warnings;
  } cases[] = {
      {"user wins a conflict",
       "devices: {R1: {os: y2}}",
       "devices: {R1: {os: x1, k: 1}}",
       "devices: {R1: {os: y2, k: 1}}",
       {"Testbed configuration merge conflict resolved.\nReplacing path=/devices/R1/os : old "
        "value=x1, new value=y2."}},
      {"empty or equal destination leaves replaced silently",
       "{a: 1, b: 2, c: 3, d: [1], e: same}",
       "{a: null, b: false, c: '', d: [], e: same}",
       "{a: 1, b: 2, c: 3, d: [1], e: same}",
       {}},
      {"lists are replaced whole",
       "{l: [1, 2]}",
       "{l: [3]}",
       "{l: [1, 2]}",
       {"Testbed configuration merge conflict resolved.\nReplacing path=/l : old value=[3], new "
        "value=[1, 2]."}},
      {"skip rule only at /devices and /topology",
       "{devices: {L1: {a: 1}, R1: {a: 1}}, topology: {L1: {}}, other: {L1: 2}, x: {devices: {L1: "
       "3}}}",
       "{devices: {R1: {}}, topology: {}, other: {}, x: {devices: {}}}",
       "{devices: {R1: {a: 1}}, topology: {}, other: {L1: 2}, x: {devices: {L1: 3}}}",
       {}},
      {"keys holding / or not texts land on themselves",
       "{a/b: 1, 7: {x: 1}}",
       "{a/b: null, 7: {x: null}}",
       "{a/b: 1, 7: {x: 1}}",
       {}},
      {"a secret-named leaf shows masked",
       "devices: {R1: {password: new}}",
       "devices: {R1: {password: old}}",
       "devices: {R1: {password: new}}",
       {"Testbed configuration merge conflict resolved.\nReplacing path=/devices/R1/password : "
        "old value=***, new value=***."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = make();
    // L1 is logical but was not launched, so the merge skips it directly below /devices and
    // /topology. R1 is in both lists and is merged. Below /other or /x/devices the name L1 means
    // nothing special and is copied like any other key.
    BringUpBase::logical_devices = Y("[L1, R1]");
    w->actual_devices = Y("[R1]");
    const Value from = Y(c.from);
    const Value to = Y(c.to);
    log::CaptureLogs capture;
    w->_merge_lab_maps({.from_items = from, .to_items = to});
    // The merge returns nothing; its result is the changed destination.
    EXPECT_EQ(to, Y(c.result));
    std::vector<std::string> warnings;
    // Only warnings are kept, from whichever logger, so DEBUG lines of the merge may change
    // without touching this table.
    for (const auto& r : capture.records())
      if (r.level == log::WARNING) warnings.push_back(r.message);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(MappingTest, MergeStoresCopiesOfUserValuesAndStopsAtMappingFacingLeaf) {
  auto w = make();
  const Value from = Y("devices: {R1: {new: {k: 1}, custom: {token: abc}, after: 1}}");
  const Value to = Y("devices: {R1: {custom: text, token: t}}");
  // With both lists empty no device counts as logical only, so R1 is not skipped and the merge
  // reaches its keys.
  BringUpBase::logical_devices = Value::list();
  w->actual_devices = Value::list();
  try {
    w->_merge_lab_maps({.from_items = from, .to_items = to});
    ADD_FAILURE() << "no TypeError";
  } catch (const TypeError& e) {
    // A mapping cannot be laid over the non-empty text already there, so the merge raises instead
    // of choosing one. The token inside the mapping is masked, since this message may end up in a
    // log.
    EXPECT_EQ(std::string(e.what()),
              "Invalid testbed YAML data, path=/devices/R1/custom, from={'token': ***}, "
              "to='text'.");
  }
  // Keys are handled in the order written: "new" was stored, "custom" raised, "after" was never
  // reached. A failed merge is not rolled back, so the destination stays partly merged. What was
  // stored is equal to the user's value but is a separate container.
  const Value laid = to.at("devices").at("R1").at("new");
  EXPECT_EQ(laid, from.at("devices").at("R1").at("new"));
  EXPECT_FALSE(same(laid, from.at("devices").at("R1").at("new")));
  EXPECT_FALSE(to.at("devices").at("R1").contains("after"));
}

// ---------------------------------------------------------------------------
// Pipeline.

const char* const kLogical = R"(
testbed: {name: mytb}
devices:
  R1: {os: u1, logical: true}
  R2: {os: u2, logical: true}
  R3: {os: u3, logical: true}
topology:
  R1: {interfaces: {Gi1: {type: e, link: a, mtu: 1}}}
  R2: {interfaces: {Gi1: {type: e, link: b, mtu: 2}}}
  R3: {interfaces: {Gi1: {type: e, link: c, mtu: 3}}}
)";

TEST_F(MappingTest, PipelineAssertsOnMissingCrossReferenceAndHonoursSwitches) {
  {
    auto w = make(Y(kLogical));
    w->lab_map = Y("devices: {x: {}}");
    // A deep copy, because a plain Value copy would share the container and follow any change,
    // making the comparison below pass regardless.
    const Value before = w->lab_map.deep_copy();
    // None, not an empty mapping. An empty cross reference is accepted by the pipeline, as the end
    // of the override test shows; only an unpopulated one trips the assertion, and it must do so
    // before lab_map is touched.
    w->dev_name_xref = Value();
    try {
      w->_process_tb_config();
      ADD_FAILURE() << "no AssertionError";
    } catch (const AssertionError& e) {
      EXPECT_STREQ(e.what(), "The physical-to-logical device name xref is not populated.");
    }
    EXPECT_EQ(w->lab_map, before);
  }
  {
    // Aliases already set by the backend; no aliasing, but they are matched.
    auto w = make(Y(kLogical));
    w->lab_map =
        Y("devices: {a1: {}}\ntopology: {a1: {interfaces: {eth1: {link: a, alias: Gi1}}}}");
    w->dev_name_xref = Y("{a1: R1}");
    log::CaptureLogs capture;
    // Switching aliasing off skips only the setting of aliases. The cross reference is still
    // built, here from the alias Gi1 that eth1 already carries, and the user's type and mtu still
    // arrive. The device gets no alias of its own.
    w->_process_tb_config({.add_aliases = false});
    EXPECT_FALSE(
        has(records(capture), "DEBUG Starting logical to physical device name mapping..."));
    EXPECT_EQ(w->dev_intf_xref, Y("{R1: {Gi1: eth1}}"));
    EXPECT_EQ(w->lab_map.at("topology").at("a1").at("interfaces").at("eth1"),
              Y("{link: a, alias: Gi1, type: e, mtu: 1}"));
    EXPECT_FALSE(w->lab_map.at("devices").at("a1").contains("alias"));
  }
  {
    // Transfer off: merged under logical names; the logical name leaves.
    auto w = make(Y(kLogical));
    w->lab_map = Y("devices: {R1: {os: o}, x: {}}\ntopology: {}");
    w->dev_name_xref = Y("{R1: R1}");
    w->_process_tb_config({.allow_log_act_content_transfer = false});
    // Without the transfer the user's R1 is merged as it stands, so the key logical: true comes
    // along; the transfer step is what removes it otherwise. os goes from o to u1. R2 and R3 were
    // not launched and are skipped by the merge.
    EXPECT_EQ(w->lab_map.at("devices"), Y("{R1: {os: u1, alias: R1, logical: true}, x: {}}"));
    EXPECT_EQ(w->lab_map.at("testbed"), Y("{alias: mytb}"));
    // The name processing edits the class-level testbed, so a later worker finds the name already
    // turned into an alias.
    EXPECT_FALSE(BringUpWorkerBase::logical_lab_map.at("testbed").contains("name"));
    EXPECT_TRUE(w->enhanced_logical_lab_map.as_dict().empty());
  }
  {
    // No devices back from the orchestrator: logged, and the pipeline goes on.
    auto w = make();
    w->lab_map = Y("{topology: {}}");
    BringUpWorkerBase::static_lab_map = Y("devices: {s: {os: z}}");
    // A second handle to the same container, so the check below compares identity and shows that
    // it was neither replaced nor rebuilt.
    const Value enhanced = w->enhanced_logical_lab_map;
    log::CaptureLogs capture;
    w->_process_tb_config();
    EXPECT_TRUE(same(w->enhanced_logical_lab_map, enhanced));  // no logical testbed
    EXPECT_TRUE(
        has(records(capture), "DEBUG No actual devices have come back from the orchestrator."));
    // The static testbed is still laid over the result, which is where the devices section comes
    // from.
    EXPECT_EQ(w->lab_map, Y("{topology: {}, devices: {s: {os: z}}}"));
  }
}

TEST_F(MappingTest, SwappedNamesKeepTheUsersContent) {
  auto w = make(Y(kLogical));
  w->lab_map = Y(R"(
devices: {R1: {}, R2: {}}
topology:
  R1: {interfaces: {eth1: {type: e, link: c}}}
  R2: {interfaces: {eth1: {type: e, link: a}}}
)");
  // Actual R1 plays logical R3 and actual R2 plays logical R1, so R1 is both a source and a target
  // name. Writing R3's content to R1 too early would destroy what R2 still needs. Expected are u3
  // and mtu 3 at R1, and u1 and mtu 1 at R2; the u2 of logical R2, which was not launched, must
  // not appear although an actual device has that name.
  w->dev_name_xref = Y("{R1: R3, R2: R1}");
  w->_process_tb_config();
  EXPECT_EQ(w->lab_map.at("devices"), Y("{R1: {alias: R3, os: u3}, R2: {alias: R1, os: u1}}"));
  EXPECT_EQ(w->lab_map.at("topology"),
            Y("{R1: {interfaces: {eth1: {type: e, link: c, alias: Gi1, mtu: 3}}}, R2: "
              "{interfaces: {eth1: {type: e, link: a, alias: Gi1, mtu: 1}}}}"));
}

// A plug-in that replaces one step; the pipeline must use it.
class OverridingWorker : public BringUpWorkerBase {
 public:
  using BringUpWorkerBase::BringUpWorkerBase;
  // Counts the call and does nothing else, so the testbed name stays a name, which the test checks
  // in the result.
  void _testbed_name_alias_processing(const Value&) override { ++alias_calls; }
  void _add_interface_aliases() override {
    ++interface_alias_calls;
    BringUpWorkerBase::_add_interface_aliases();
  }
  // Notes the path, then lets the base class do the work. Nested paths appear in the list only if
  // the base recurses through the virtual method and not straight into itself.
  void _merge_lab_maps(const MergeArgs& args) override {
    paths.push_back(args.path);
    BringUpWorkerBase::_merge_lab_maps(args);
  }
  int alias_calls = 0;
  int interface_alias_calls = 0;
  std::vector<std::string> paths;
};

TEST_F(MappingTest, PipelineUsesOverridesAndASecondRunStartsFromTheFirst) {
  auto w = make<OverridingWorker>(Y(kLogical));
  w->lab_map = Y("devices: {a1: {}}\ntopology: {a1: {interfaces: {eth1: {type: e, link: a}}}}");
  w->dev_name_xref = Y("{a1: R1}");
  w->_process_tb_config();
  EXPECT_EQ(w->alias_calls, 1);
  EXPECT_EQ(w->interface_alias_calls, 1);
  // The recursion goes through the override too.
  EXPECT_TRUE(std::find(w->paths.begin(), w->paths.end(), "/devices/a1") != w->paths.end());
  EXPECT_EQ(w->lab_map.at("testbed"), Y("{name: mytb}"));  // name processing replaced
  // The class-level logical configuration now carries the actual names.
  const Value logical = BringUpWorkerBase::logical_lab_map;
  // The topology section is rekeyed from R1 to a1, while devices holds one node under both names.
  // The second run below therefore starts from a testbed that differs from kLogical.
  EXPECT_TRUE(logical.at("topology").contains("a1"));
  EXPECT_FALSE(logical.at("topology").contains("R1"));
  EXPECT_TRUE(same(logical.at("devices").at("a1"), logical.at("devices").at("R1")));
  // A second run: the cross reference is rebuilt from empty, the merge
  // changes nothing further.
  const Value first = w->lab_map.deep_copy();
  // An entry that belongs to no device, planted to show that the second run discards the old cross
  // reference.
  w->dev_intf_xref = Y("{stale: {x: y}}");
  w->_process_tb_config();
  EXPECT_FALSE(w->dev_intf_xref.contains("stale"));
  // Compared with a deep copy taken after the first run, so a change made in place by the second
  // would be seen.
  EXPECT_EQ(w->lab_map, first);
  // An empty cross reference: no interface aliasing at all.
  auto empty = make<OverridingWorker>(Y(kLogical));
  empty->_process_tb_config();
  EXPECT_EQ(empty->interface_alias_calls, 0);
}

// ---------------------------------------------------------------------------
// Malformed testbeds.

// A testbed written by hand in a wrong shape fails with an error that names
// the place, whichever step meets it first: classifying the logical devices
// or the pipeline.
TEST_F(MappingTest, MalformedShapesFailNamingTheirPlace) {
  // This text and the next are well formed. Each row replaces exactly one of the three inputs with
  // a broken one, so the error can be put down to that input.
  const char* const logical =
      "devices: {R1: {logical: true, os: a}}\ntopology: {R1: {interfaces: "
      "{Gi1: {type: e, link: l}}}}";
  const char* const launched =
      "devices: {r1: {os: b}}\ntopology: {r1: {interfaces: {eth1: {type: e, link: l}}}}";
  struct {
    const char* logical;
    const char* launched;
    const char* xref;
    const char* kind;
    const char* message;
  } cases[] = {
      {logical, "devices: {r1: 5}", "{r1: R1}", "TypeError", "devices/r1 is int, not a mapping"},
      {logical, "topology: {r1: {interfaces: [eth1]}}", "{r1: R1}", "TypeError",
       "topology/r1/interfaces is list, not a mapping"},
      {"devices: {R1: {logical: true}}\ntopology: {R1: {interfaces: {Gi1: null}}}", launched,
       "{r1: R1}", "TypeError", "topology/R1/interfaces/Gi1 is NoneType, not a mapping"},
      {"devices: [R1]", launched, "{r1: R1}", "TypeError", "devices is list, not a mapping"},
      {logical, launched, "{r1: [R1]}", "TypeError", "dev_name_xref/r1 is list, not a device name"},
      {logical, launched, "[r1, R1]", "TypeError", "dev_name_xref is list, not a mapping"},
      {"topology: {R1: {interfaces: {Gi1: {type: e, link: l}}}}", launched, "{r1: R1}", "KeyError",
       "devices is missing from the logical testbed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.logical) + " | " + c.launched + " | " + c.xref);
    // The fixture empties this map once per test, not once per row. Without the reset, the broken
    // testbed of the previous row would still be in place while make() runs initialize().
    BringUpWorkerBase::logical_lab_map = Value::dict();  // as a process without one
    try {
      // Inside the try block because make() already classifies the logical devices and may be the
      // step that raises.
      auto w = make(Y(c.logical));
      w->lab_map = Y(c.launched);
      w->dev_name_xref = Y(c.xref);
      w->_process_tb_config();
      ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
      // Catching the base class and comparing the type name turns a wrong kind of error into a
      // readable mismatch for this row, and the remaining rows still run.
      EXPECT_EQ(e.type_name(), c.kind);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// ---------------------------------------------------------------------------
// Shared subtrees.

// The containers reachable from `v`, each once, cycles included.
void containers(const Value& v, std::set<const void*>& seen) {
  // Scalars are left out: only mappings and lists can be shared and changed in place.
  if (!v.is_dict() && !v.is_list()) return;
  // The node is noted before its children are visited, so a cycle that leads back to it stops
  // here.
  if (!seen.insert(v.identity()).second) return;
  if (v.is_dict())
    for (const auto& [_, item] : v.as_dict()) containers(item, seen);
  else
    for (const auto& item : v.as_list()) containers(item, seen);
}

// A YAML anchor makes one subtree reachable by two paths, in the launched
// testbed and in the user's. Whatever the merge takes from the user lands in
// lab_map as a copy: a later step that reaches it through lab_map's other
// path changes neither the user's testbed nor forms a cycle, and the
// synthesized testbed is written.
TEST_F(MappingTest, AnchoredSubtreesReachLabMapAsCopies) {
  // First row: in the launched testbed a and c are one node, and the user's A sits at a/k and
  // inside c/k/y. If the merge stored A itself at a/k, it would show at c/k too, and merging c/k
  // there would set A's y to a list holding A: a cycle, and the user's testbed changed. With
  // copies the result is a/k = {y: 5} and c/k = {y: [{y: 5}]}.
  struct {
    const char* name;
    const char* launched;
    const char* logical;
    const char* statics;
    const char* written;
    std::vector<std::pair<const char*, const char*>> user_after;  // section, key -> as loaded
  } cases[] = {
      {"one node at two paths on both sides",
       "devices: {r1: {os: b, type: router}}\na: &T {w: 1}\nc: *T",
       "devices: {R1: {logical: true, type: router, os: a}}\na: {k: &A {y: 5}}\nc: {k: {y: "
       "[*A]}}",
       "{}",
       "devices: {r1: {os: a, type: router, alias: R1}}\na: {w: 1, k: {y: 5}}\nc: {w: 1, "
       "k: {y: [{y: 5}]}}",
       {{"a", "k"}, {"c", "k"}}},
      {"an anchor across sections, then the static overlay",
       "testbed: {name: topo}\ndevices: {r1: {os: b, type: router}}",
       "testbed: {name: mytb, custom: &C {x: 1}}\ndevices: {R1: {logical: true, type: router, "
       "os: a, custom: *C}}",
       "devices: {r1: {custom: {z: 1}}}",
       "testbed: {name: topo, alias: mytb, custom: {x: 1}}\ndevices: {r1: {os: a, type: router, "
       "alias: R1, custom: {x: 1, z: 1}}}",
       {{"testbed", "custom"}}},
  };
  test_support::TempDir dir;
  BringUpWorkerBase::actual_tb_yaml_pause_seconds = 0;  // the fixture restores it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() / "actual.yaml";
    WorkerArgs args;
    args.tb_yaml_output_file_name = path;
    auto w = make(Y(c.logical), args);
    // In the second row the user's node C sits in the testbed section and in device R1. The static
    // z: 1 is meant for r1's custom alone; if C were shared, it would also turn up in
    // testbed/custom and in the user's testbed.
    BringUpWorkerBase::static_lab_map = Y(c.statics);
    w->lab_map = Y(c.launched);
    w->dev_name_xref = Y("{r1: R1}");
    w->_process_tb_config();
    // Writing comes before the checks, so a cycle in lab_map would already show at this point.
    EXPECT_NO_THROW(w->_write_final_actual_tb_yaml_file());
    std::set<const void*> ours, users;
    containers(w->lab_map, ours);
    containers(BringUpWorkerBase::logical_lab_map, users);
    std::vector<const void*> both;
    // set_intersection needs both ranges sorted the same way, which iterating a std::set provides.
    // The pointers are comparable because both trees are still alive, so an address in both sets
    // is one shared container.
    std::set_intersection(ours.begin(), ours.end(), users.begin(), users.end(),
                          std::back_inserter(both));
    ASSERT_TRUE(both.empty()) << both.size() << " containers are the user's";
    EXPECT_EQ(w->lab_map, Y(c.written));
    EXPECT_EQ(yaml::load_file(path), Y(c.written));
    // Parsed anew, since the pipeline changes the class-level map in place. Only the sections
    // listed in user_after are compared, because others, such as devices, do change.
    const Value loaded = Y(c.logical);
    for (const auto& [section, key] : c.user_after)
      EXPECT_EQ(BringUpWorkerBase::logical_lab_map.at(section).at(key), loaded.at(section).at(key))
          << section << "/" << key;
  }
}

// A testbed that shares a subtree between two paths through an anchor maps
// exactly as the same testbed written out in full: the launched testbed, the
// interface cross reference and what is left of the user's testbed.
TEST_F(MappingTest, AnchoredTestbedsMapAsWrittenOut) {
  // First row: binding marks a logical interface as taken. If R1 and R2 really shared one
  // interfaces mapping, the mark set for a1 would make Gi1 look taken for a2, whose eth1 would get
  // no alias. Last row: with a and b as one node, the user's k: 1 and k: 2 would land in the same
  // place and both would read the value written last.
  struct {
    const char* name;
    const char* launched[2];  // anchored, written out
    const char* logical[2];
    const char* statics[2];
    const char* xref;
  } cases[] = {
      {"two logical devices share one interfaces mapping",
       {"devices: {a1: {}, a2: {}}\ntopology: {a1: {interfaces: {eth1: {type: e, link: l}}}, a2: "
        "{interfaces: {eth1: {type: e, link: l}}}}",
        nullptr},
       {"devices: {R1: {logical: true}, R2: {logical: true}}\ntopology: {R1: {interfaces: &I "
        "{Gi1: {type: e, link: l}, Lo0: {ip: 1}}}, R2: {interfaces: *I}}",
        "devices: {R1: {logical: true}, R2: {logical: true}}\ntopology: {R1: {interfaces: {Gi1: "
        "{type: e, link: l}, Lo0: {ip: 1}}}, R2: {interfaces: {Gi1: {type: e, link: l}, Lo0: "
        "{ip: 1}}}}"},
       {"{}", nullptr},
       "{a1: R1, a2: R2}"},
      {"the logical topology is also saved elsewhere",
       {"devices: {a1: {}}\ntopology: {a1: {interfaces: {eth1: {type: e, link: l}}}}", nullptr},
       {"devices: {R1: {logical: true}}\ntopology: &T {R1: {interfaces: {Gi1: {type: e, link: "
        "l}}}}\ncustom: {saved: *T}",
        "devices: {R1: {logical: true}}\ntopology: {R1: {interfaces: {Gi1: {type: e, link: "
        "l}}}}\ncustom: {saved: {R1: {interfaces: {Gi1: {type: e, link: l}}}}}"},
       {"{}", nullptr},
       "{a1: R1}"},
      {"two launched paths share one mapping",
       {"devices: {a1: {}}\na: &S {k: 0}\nb: *S", "devices: {a1: {}}\na: {k: 0}\nb: {k: 0}"},
       {"devices: {R1: {logical: true}}\na: {k: 1}\nb: {k: 2}", nullptr},
       {"{}", nullptr},
       "{a1: R1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value results[2][3];
    for (int form = 0; form < 2; ++form) {
      // A nullptr as second text means that input has no anchor, so the first text serves both
      // forms.
      auto text = [form](const char* const(&t)[2]) { return Y(t[form] ? t[form] : t[0]); };
      auto w = make(text(c.logical));
      BringUpWorkerBase::static_lab_map = text(c.statics);
      w->lab_map = text(c.launched);
      w->dev_name_xref = Y(c.xref);
      w->_process_tb_config();
      results[form][0] = w->lab_map;
      results[form][1] = w->dev_intf_xref;
      // Kept as a handle without a deep copy: the next form's make() assigns a new map to the
      // static member and leaves this container alone.
      results[form][2] = BringUpWorkerBase::logical_lab_map;
    }
    const char* what[] = {"lab_map", "dev_intf_xref", "logical testbed"};
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(results[0][i], results[1][i]) << what[i] << "\n"
                                              << results[0][i].repr() << "\n"
                                              << results[1][i].repr();
  }
}

// ---------------------------------------------------------------------------
// Golden testbed.

TEST_F(MappingTest, GoldenTestbed) {
  const std::string dir = BASES_TESTDATA;
  WorkerArgs args;
  args.testbed_file = dir + "/static.yaml";
  args.logical_testbed_file = dir + "/logical.yaml";
  // The empty Value is not used: a logical_testbed_file is set, so make() keeps the testbed that
  // came from the worker's arguments.
  auto w = make(Value(), args);
  const Value orchestrator = yaml::load_file(dir + "/orchestrator.yaml");
  // The recorded file provides the two things the pipeline needs from a launch, the launched
  // testbed and the device name cross reference.
  w->lab_map = orchestrator.at("lab_map");
  w->dev_name_xref = orchestrator.at("dev_name_xref");
  log::CaptureLogs capture;
  w->_process_tb_config();
  // Compares the dumped text, not the values, so key order and formatting count too. A change in
  // either fails here even if the data is equal.
  EXPECT_EQ(yaml::dump(w->lab_map), test_support::read_file(dir + "/expected.yaml"));
  const auto lines = records(capture);
  EXPECT_TRUE(has(lines,
                  "DEBUG Bound logical (device R1, interface Gi0/1) to actual (device lab-r1, "
                  "interface eth1)."));
  EXPECT_TRUE(has(lines,
                  "WARNING Testbed configuration merge conflict resolved.\nReplacing "
                  "path=/devices/lab-r1/os : old value=x1, new value=y2."));
  // The credentials reach the data but never the log.
  for (const auto& line : lines) EXPECT_EQ(line.find("secret1"), std::string::npos) << line;
  // The result must also be accepted by the topology loader, and each device must be found by its
  // actual name and by its logical one, both leading to the same object.
  const auto testbed = topology::loader::load(w->lab_map);
  for (const auto& [actual, logical] : w->dev_name_xref.as_dict()) {
    const auto device = testbed->find(actual.as_str());
    // An ASSERT, because the next line dereferences the device.
    ASSERT_TRUE(device);
    EXPECT_EQ(device->alias(), logical.as_str());
    EXPECT_EQ(testbed->find(logical.as_str()), device);
  }
}

}  // namespace
}  // namespace korvo::bringup::bases

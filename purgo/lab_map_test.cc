/*
 * Tests the lab map code from single fragments up to files on disk: checking and copying a
 * fragment, overlaying one tree on another, collecting fragments with their source, merging them
 * into a base config and writing the YAML artifacts. Most tests are tables of Value trees built
 * with D and L and compared through repr(), so key order and the difference between 1 and True
 * count as well. Errors are turned into text by lab_map_error, and captured log messages are
 * compared with the exact sentence that warning() builds. The final test sends three collected
 * fragments through writing, merging and reading back, so a change in any earlier stage can show
 * up there too.
 */
#include "purgo/lab_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/yaml/yaml.h"
#include "tests/support/support.h"

namespace korvo::purgo::lab_map {
namespace {

using Strings = std::vector<std::string>;

// Insertion order is kept and shows in repr(), so the order of pairs in a test matters. Keys are
// Values, which lets tests use integers, booleans and even tuples as keys. Containers passed in
// are held by reference, not copied, and several tests rely on that to detect sharing.
Value D(std::initializer_list<std::pair<Value, Value>> items) { return Value::dict(items); }
Value L(std::initializer_list<Value> items) { return Value::list(items); }

// The LabMapError message of f, or a marker when f raised nothing or something else.
std::string lab_map_error(const std::function<void()>& f) {
  // The prefix given to other exceptions makes a test fail when the right text arrives in the
  // wrong exception type. The specific handler must stay first, since the general one would
  // otherwise take the LabMapError as well.
  try {
    f();
  } catch (const LabMapError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

// The wording must match the production message to the letter. Values are passed in as they are
// printed: text brings its own quotes, as in "'alpha'", and a masked value is passed as ***.
std::string warning(const std::string& label, const std::string& path, const std::string& old_v,
                    const std::string& new_v) {
  return "Clean-generated testbed config from " + label + " overrides '" + path +
         "': old value=" + old_v + ", new value=" + new_v;
}

using test_support::read_file;

// ---------------------------------------------------------------------------
// Validation and normalization

TEST(NormalizeFragment, RejectsEachFaultWithItsMessageAndPath) {
  // The list is its own element 0, so the walk meets it again one level down and the reported path
  // ends in [0].
  Value self_list = Value::list();
  self_list.append(self_list);
  // A dict or list with another type name is refused even though its content would be acceptable.
  // This one holds a valid 'devices' section, so the type name alone causes the error.
  Value attr_dict = Value::dict("AttrDict");
  attr_dict.set("devices", Value::dict());
  Value attr_section = Value::dict("AttrDict");
  Value user_list = Value::list("UserList");
  Timestamp date{};

  struct Case {
    Value fragment;
    const char* message;
  };
  // Paths join keys with dots and give list positions in brackets: in [1, 2, (3,)] the first two
  // elements pass and the tuple is reported as links[2]. Unsupported section names come out
  // sorted, so zeta before alpha in the input still reads "alpha, zeta". Names are checked before
  // section values: 'Devices' holds a list, yet the complaint is about its name, which also shows
  // that case matters.
  const std::vector<Case> cases = {
      {L({}), "testbed config fragment must be a dict"},
      {Value("devices"), "testbed config fragment must be a dict"},
      {D({{"zeta", D({})}, {"alpha", D({})}, {"devices", D({})}}),
       "unsupported testbed config section(s): alpha, zeta"},
      {D({{1, D({})}, {"Devices", L({})}}), "unsupported testbed config section(s): 1, Devices"},
      {D({{"devices", L({})}}), "testbed config section 'devices' must be a dict"},
      {D({{"testbed", D({})}, {"topology", Value()}}),
       "testbed config section 'topology' must be a dict"},
      {D({{"devices", D({{"R1", D({{"links", L({1, 2, Value::tuple({3})})}})}})}}),
       "fragment.devices.R1.links[2] contains unsupported value of type 'tuple'"},
      {D({{"devices", D({{7, D({{"x", Value::set({1})}})}})}}),
       "fragment.devices.7.x contains unsupported value of type 'set'"},
      {D({{"devices", D({{true, Value::bytes("b")}})}}),
       "fragment.devices.True contains unsupported value of type 'bytes'"},
      {D({{"devices", D({{Value::tuple({1, 2}), 1}})}}),
       "fragment.devices contains unsupported key of type 'tuple'"},
      {D({{"topology", D({{"R1", self_list}})}}),
       "fragment.topology.R1[0] contains a recursive value"},
      {attr_dict, "fragment contains unsupported value of type 'AttrDict'"},
      {D({{"devices", attr_section}}),
       "fragment.devices contains unsupported value of type 'AttrDict'"},
      {D({{"devices", D({{"R1", user_list}})}}),
       "fragment.devices.R1 contains unsupported value of type 'UserList'"},
      {D({{"testbed", D({{"built", Value(date)}})}}),
       "fragment.testbed.built contains unsupported value of type 'date'"},
      // Entries are examined in order, key before value: the set comes first.
      {D({{"devices", D({{"R1", Value::set({1})}, {Value::tuple({1}), 1}})}}),
       "fragment.devices.R1 contains unsupported value of type 'set'"},
  };
  for (const auto& c : cases) {
    // Taken before the call to prove that a refused fragment is left unchanged. It also labels a
    // failing row, and it has to cope with the list that contains itself.
    const std::string before = c.fragment.repr();
    EXPECT_EQ(lab_map_error([&] { detail::normalize_fragment(c.fragment); }), c.message) << before;
    EXPECT_EQ(c.fragment.repr(), before);
  }
  self_list.as_list().clear();  // a reference cycle is never freed otherwise
}

TEST(NormalizeFragment, AcceptsTransportableTreesAndReturnsAnUnsharedCopy) {
  Value empty = D({});
  // same() tests identity, not equality: even an empty dict has to come back as a new object.
  Value copy = detail::normalize_fragment(empty);
  EXPECT_EQ(copy.repr(), "{}");
  EXPECT_FALSE(same(copy, empty));

  // One list under two names is shared, not recursive.
  Value links = L({"Gi1", "Gi2"});
  // The list stands under both R1 and R2, so the recursion check may refuse a container only while
  // it is still being walked, not because it was seen before. NaN and the largest 64-bit integer
  // are acceptable leaves.
  Value fragment =
      D({{"devices",
          D({{"R1", D({{"links", links}, {"nan", std::nan("")}})},
             {"R2", D({{"links", links}, {"big", std::numeric_limits<std::int64_t>::max()}})}})},
         {"topology", D({})}});
  Value normalized = detail::normalize_fragment(fragment);
  // Changing the original after the call shows that the copy is deep: the normalized list keeps
  // its two entries.
  links.append("Gi3");
  EXPECT_EQ(normalized.at("devices").at("R1").at("links").repr(), "['Gi1', 'Gi2']");
  EXPECT_FALSE(same(normalized.at("devices"), fragment.at("devices")));
}

TEST(ValidateSerializable, NamesTheRootPathItIsGiven) {
  // The second argument replaces the first word of the reported path; the call below leaves it out
  // and gets "fragment".
  EXPECT_EQ(lab_map_error([] {
              detail::validate_serializable(D({{"pid", Value::set({})}}), "source");
            }),
            "source.pid contains unsupported value of type 'set'");
  EXPECT_EQ(lab_map_error([] { detail::validate_serializable(Value::tuple({})); }),
            "fragment contains unsupported value of type 'tuple'");
  try {
    detail::validate_serializable(Value::set({}));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {  // callers that catch invalid values catch it too
    // Caught by reference to the base class, the exception still reports its own type name, so
    // general handlers can tell it apart.
    EXPECT_EQ(e.type_name(), "LabMapError");
  }
}

// ---------------------------------------------------------------------------
// Overlay

TEST(Overlay, LaterWinsMappingsMergeAndOnlyDifferingLeavesWarn) {
  // `base` is changed in place by the overlay; `merged` is its repr() afterwards and `warnings`
  // the complete list of messages in order.
  struct Case {
    const char* name;
    Value base, fragment;
    std::string merged;
    Strings warnings;
  };
  const std::string us = "unknown source";
  // Two leaves that compare equal leave the base untouched and silent: 1 against True keeps 1,
  // while the text '1' against the number 1 is an override. Lists are not merged by element; [1,
  // 2] against [1, 2, 3] gives one warning for the whole list. Existing keys keep their place and
  // new ones are appended without a warning. Masking changes the message, never the merged value:
  // it ignores case, applies to both sides, and reaches into a replaced mapping. 'monkey' stays
  // readable although it contains "key", and a URL loses all between :// and @, even across a
  // slash.
  const std::vector<Case> cases = {
      {"differing text leaf",
       D({{"devices", D({{"R1", D({{"os", "alpha"}, {"x", 1}})}})}}),
       D({{"devices", D({{"R1", D({{"os", "beta"}})}})}}),
       "{'devices': {'R1': {'os': 'beta', 'x': 1}}}",
       {warning(us, "devices.R1.os", "'alpha'", "'beta'")}},
      {"equal leaf",
       D({{"a", D({{"b", "same"}})}}),
       D({{"a", D({{"b", "same"}})}}),
       "{'a': {'b': 'same'}}",
       {}},
      {"1 equals True, base keeps 1", D({{"a", 1}}), D({{"a", true}}), "{'a': 1}", {}},
      {"text never equals a number",
       D({{"a", "1"}}),
       D({{"a", 1}}),
       "{'a': 1}",
       {warning(us, "a", "'1'", "1")}},
      {"differing list replaced whole",
       D({{"l", L({1, 2})}}),
       D({{"l", L({1, 2, 3})}}),
       "{'l': [1, 2, 3]}",
       {warning(us, "l", "[1, 2]", "[1, 2, 3]")}},
      {"mapping over none",
       D({{"topology", Value()}}),
       D({{"topology", D({{"R1", D({{"a", 1}})}})}}),
       "{'topology': {'R1': {'a': 1}}}",
       {warning(us, "topology", "None", "{'R1': {'a': 1}}")}},
      {"new keys appended, nested mapping copied whole",
       D({{"devices", D({{"R1", D({})}})}, {"testbed", D({})}}),
       D({{"devices", D({{"R2", D({{"os", "x"}, {"n", D({{"k", 1}})}})}})}, {"zz", 1}}),
       "{'devices': {'R1': {}, 'R2': {'os': 'x', 'n': {'k': 1}}}, 'testbed': {}, 'zz': 1}",
       {}},
      {"integer key",
       D({{"devices", D({{7, "a"}})}}),
       D({{"devices", D({{7, "b"}})}}),
       "{'devices': {7: 'b'}}",
       {warning(us, "devices.7", "'a'", "'b'")}},
      {"dotted key not escaped",
       D({{"a.b", D({{"c", 1}})}}),
       D({{"a.b", D({{"c", 2}})}}),
       "{'a.b': {'c': 2}}",
       {warning(us, "a.b.c", "1", "2")}},
      {"secret leaf masked",
       D({{"devices", D({{"R1", D({{"enable_Password", "old"}})}})}}),
       D({{"devices", D({{"R1", D({{"enable_Password", "new"}})}})}}),
       "{'devices': {'R1': {'enable_Password': 'new'}}}",
       {warning(us, "devices.R1.enable_Password", "***", "***")}},
      {"secret inside a replaced value masked",
       D({{"devices", D({{"R1", "none yet"}})}}),
       D({{"devices", D({{"R1", D({{"user", "u"}, {"token", "t0k"}})}})}}),
       "{'devices': {'R1': {'user': 'u', 'token': 't0k'}}}",
       {warning(us, "devices.R1", "'none yet'", "{'user': 'u', 'token': ***}")}},
      {"secrets by words, not substrings",
       D({{"devices", D({{"R1", D({{"monkey", 1}, {"pin", 1}, {"url", "ssh://a:b/c@h"}})}})}}),
       D({{"devices", D({{"R1", D({{"monkey", 2}, {"pin", 2}, {"url", "ssh://a:d/e@h"}})}})}}),
       "{'devices': {'R1': {'monkey': 2, 'pin': 2, 'url': 'ssh://a:d/e@h'}}}",
       {warning(us, "devices.R1.monkey", "1", "2"), warning(us, "devices.R1.pin", "***", "***"),
        warning(us, "devices.R1.url", "'ssh://***@h'", "'ssh://***@h'")}},
  };
  // The row is const, yet its base tree is modified, because a Value refers to a shared tree that
  // const does not protect. A row can therefore be used once. The capture is created inside the
  // loop so that messages do not carry over to the next row.
  for (const auto& c : cases) {
    log::CaptureLogs capture(log::WARNING);
    detail::overlay(c.base, c.fragment, {}, Value(), logger());
    EXPECT_EQ(c.base.repr(), c.merged) << c.name;
    EXPECT_EQ(capture.messages(), c.warnings) << c.name;
  }
}

TEST(Overlay, NanIsReplacedWithAWarningEveryTimeAndBaseSharesNothingWithFragment) {
  log::CaptureLogs capture(log::WARNING);
  Value base = D({{"x", std::nan("")}});
  Value fragment = D({{"x", std::nan("")}, {"l", L({1})}});
  // The path passed in is a prefix, so key x is reported as devices.R1.x. NaN is unequal even to
  // itself, so the second, identical overlay warns again. The list is new in the first call and
  // equal in the second and adds no message, which leaves exactly two.
  detail::overlay(base, fragment, {"devices", "R1"}, Value(), logger());
  detail::overlay(base, fragment, {"devices", "R1"}, Value(), logger());
  EXPECT_EQ(capture.messages(),
            Strings(2, warning("unknown source", "devices.R1.x", "nan", "nan")));
  // The overlay must copy what it adds: a list taken over by reference would now show [1, 2] in
  // the base.
  fragment.at("l").append(2);
  EXPECT_EQ(base.at("l").repr(), "[1]");
}

TEST(Overlay, LabelsTheProvenanceAndUsesTheGivenLogger) {
  struct Case {
    Value source;
    std::string label;
  };
  // A mapping becomes key=value pairs joined by ", " in its own order, with a missing value
  // printed as None. Masking applies here too: auth_token and pwd are hidden, while author is
  // shown although it begins with "auth". Text is used bare, without the quotes repr() would add,
  // and other kinds are printed as they are.
  const std::vector<Case> cases = {
      {Value(), "unknown source"},
      {Value("stage-a"), "stage-a"},
      {D({}), ""},
      {D({{"device", "R1"}, {"cleaner", "DemoCleaner"}, {"taskid", Value()}, {"pid", 42}}),
       "device=R1, cleaner=DemoCleaner, taskid=None, pid=42"},
      {D({{"device", "R1"}, {"auth_token", "s3"}}), "device=R1, auth_token=***"},
      {D({{"author", "me"}, {"pwd", "s3"}}), "author=me, pwd=***"},
      {L({1, "a"}), "[1, 'a']"},
      {Value(2.0), "2.0"},
  };
  // A logger other than the module's own shows that the overlay writes to the one it is given.
  log::Logger& other = log::get_logger("korvo.purgo.lab_map_test.other");
  for (const auto& c : cases) {
    log::CaptureLogs capture(log::WARNING);
    detail::overlay(D({{"a", 1}}), D({{"a", 2}}), {}, c.source, other);
    // ASSERT rather than EXPECT, because the next lines index the first record and must not run
    // when there is none.
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].logger, "korvo.purgo.lab_map_test.other");
    EXPECT_EQ(capture.records()[0].message, warning(c.label, "a", "1", "2"));
  }
}

// ---------------------------------------------------------------------------
// Collector

TEST(LabMapCollector, RecordsNormalizedCopiesAndKeepsItsStateOnFailure) {
  LabMapCollector c;
  // The collector converts to bool as "has documents", in step with size().
  EXPECT_FALSE(c);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.documents().repr(), "[]");

  Value fragment = D({{"devices", D({{"R1", D({{"os", "a"}})}})}});
  // add() returns the normalized copy it has stored, so the caller's fragment and the record are
  // separate objects from here on.
  Value stored = c.add(fragment);
  EXPECT_TRUE(c);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_FALSE(same(stored, fragment));
  EXPECT_EQ(c.documents().repr(),
            "[{'fragment': {'devices': {'R1': {'os': 'a'}}}, 'source': None}]");

  // The returned mapping is the record; documents() is a copy.
  stored.at("devices").at("R1").set("os", "b");
  Value docs = c.documents();
  EXPECT_EQ(docs.at(0).at("fragment").at("devices").at("R1").at("os").as_str(), "b");
  // The edit goes into the returned copy alone: a fresh documents() still has the single 'devices'
  // section.
  docs.at(0).at("fragment").set("topology", D({}));
  EXPECT_EQ(c.documents().at(0).at("fragment").size(), 1u);

  // The fragment is valid here, so the failure comes from the source, which is checked under its
  // own root name "source". The next call fails on the fragment instead.
  EXPECT_EQ(lab_map_error([&] {
              c.add(D({}), D({{"device", "R1"}, {"pid", Value::set({1})}}));
            }),
            "source.pid contains unsupported value of type 'set'");
  EXPECT_EQ(lab_map_error([&] {
              c.add(D({{"links", D({})}}));
            }),
            "unsupported testbed config section(s): links");
  // Both failed calls left no trace. Checking has to finish before anything is recorded, or a
  // caller that catches the error would go on with half a document.
  EXPECT_EQ(c.size(), 1u);

  Value source = D({{"device", "R2"}});
  c.add(D({}), source);
  // The source is copied as well, so reusing and changing the same mapping between calls does not
  // rewrite earlier provenance.
  source.set("device", "changed");
  EXPECT_EQ(c.documents().at(1).at("source").repr(), "{'device': 'R2'}");

  // Copying a collector copies its records deeply. The copy grows to 3 on its own, and the later
  // edit to "c" through `stored` reaches the original collector while the copy still reads "b".
  LabMapCollector copy = c;
  copy.add(D({}));
  stored.at("devices").at("R1").set("os", "c");
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.documents().at(0).at("fragment").at("devices").at("R1").at("os").as_str(), "b");

  c.clear();
  EXPECT_FALSE(c);
  EXPECT_EQ(c.size(), 0u);
}

TEST(LabMapCollector, AddDeviceBuildsTheFragmentOrRefusesBadParts) {
  Value dev = D({{"os", "iosxe"}});
  {
    LabMapCollector c;
    // The device lands under devices.<name>. A topology section appears only when a topology is
    // given; passing an empty Value() counts as giving none.
    EXPECT_EQ(c.add_device("R1", dev).repr(), "{'devices': {'R1': {'os': 'iosxe'}}}");
    // Repeating a device name is allowed: each call adds a document of its own, and conflicts
    // between them surface when they are merged.
    EXPECT_EQ(c.add_device("R1", dev, D({{"links", L({"l1"})}}), "stage").repr(),
              "{'devices': {'R1': {'os': 'iosxe'}}, 'topology': {'R1': {'links': ['l1']}}}");
    EXPECT_EQ(c.add_device("R1", dev, Value()).repr(), "{'devices': {'R1': {'os': 'iosxe'}}}");
    EXPECT_EQ(c.documents().at(1).at("source").repr(), "'stage'");
  }
  struct Case {
    Value name, device, topology;
    const char* message;
  };
  // The device is checked before the topology, so the row with both parts wrong reports the
  // device. A part that is no mapping gets a message of its own, whereas a mapping with another
  // type name passes that first check and is refused by the fragment validation, with its full
  // path.
  const std::vector<Case> cases = {
      {"R1", L({}), Value(), "generated device configuration must be a dict"},
      {"R1", dev, "text", "generated device topology must be a dict"},
      {"R1", "x", "text", "generated device configuration must be a dict"},
      {Value::tuple({"R", 1}), dev, Value(),
       "fragment.devices contains unsupported key of type 'tuple'"},
      {"R1", Value::dict("AttrDict"), Value(),
       "fragment.devices.R1 contains unsupported value of type 'AttrDict'"},
      {"R1", dev, Value::dict("OrderedDict"),
       "fragment.topology.R1 contains unsupported value of type 'OrderedDict'"},
  };
  LabMapCollector c;
  for (const auto& k : cases)
    EXPECT_EQ(lab_map_error([&] { c.add_device(k.name, k.device, k.topology); }), k.message);
  EXPECT_EQ(c.size(), 0u);
}

TEST(LabMapCollector, AsDictCollapsesInOrderOnTheModuleLogger) {
  log::CaptureLogs capture(log::WARNING);
  LabMapCollector c;
  // Without documents the result is a bare {}; the three sections are not filled in here, unlike
  // in merge_lab_map.
  EXPECT_EQ(c.as_dict().repr(), "{}");
  c.add(D({{"devices", D({{"R1", D({{"os", "a"}, {"ip", "10.0.0.1"}})}})}}), "first");
  c.add(D({{"devices", D({{"R1", D({{"os", "b"}})}})}}), "second");
  // The first document meets an empty tree, so its os and ip raise no warning. The second
  // overrides os and leaves ip alone, which gives one warning, labelled with the source that did
  // the overriding.
  Value merged = c.as_dict();
  EXPECT_EQ(merged.repr(), "{'devices': {'R1': {'os': 'b', 'ip': '10.0.0.1'}}}");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].logger, "korvo.purgo.lab_map");
  EXPECT_EQ(capture.records()[0].message, warning("second", "devices.R1.os", "'a'", "'b'"));
  // The collapsed tree is the caller's to edit; the records behind it must not change.
  merged.at("devices").at("R1").set("os", "z");
  EXPECT_EQ(c.documents().at(1).at("fragment").at("devices").at("R1").at("os").as_str(), "b");
}

// ---------------------------------------------------------------------------
// Merge

TEST(MergeLabMap, AddsMissingSectionsAndNeverChangesItsInputs) {
  // The base may hold keys outside the three sections, such as 'extra', which a fragment may not.
  // Missing sections are appended after the existing keys as empty mappings.
  Value base = D({{"devices", D({{"R1", D({{"os", "a"}})}})}, {"extra", 1}});
  const std::string base_before = base.repr();
  LabMapCollector empty;
  EXPECT_EQ(merge_lab_map(base, empty).repr(),
            "{'devices': {'R1': {'os': 'a'}}, 'extra': 1, 'testbed': {}, 'topology': {}}");

  LabMapCollector c;
  c.add(D({{"devices", D({{"R1", D({{"os", "b"}, {"l", L({1})}})}})}}), D({{"device", "R1"}}));
  const std::string docs_before = c.documents().repr();
  log::CaptureLogs capture(log::WARNING);
  // R1.os differs and warns, while the new key l is added silently. Base and collector are
  // compared with their earlier repr() to show that the merge works on copies of both.
  Value merged = merge_lab_map(base, c);
  EXPECT_EQ(merged.at("devices").repr(), "{'R1': {'os': 'b', 'l': [1]}}");
  EXPECT_EQ(capture.messages(), Strings{warning("device=R1", "devices.R1.os", "'a'", "'b'")});
  EXPECT_EQ(base.repr(), base_before);
  EXPECT_EQ(c.documents().repr(), docs_before);
  // This list came from the collector's record. If the merge had taken it by reference, the append
  // would alter the record too.
  merged.at("devices").at("R1").at("l").append(2);
  EXPECT_EQ(c.documents().repr(), docs_before);

  // An existing section keeps its value whatever its kind; a mapping replaces it with a warning.
  capture.clear();
  // 'devices' is present as a list, so filling in missing sections does not touch it. The
  // fragment's mapping then replaces it as an ordinary override, old value and all.
  Value list_devices = D({{"devices", L({"R1"})}});
  EXPECT_EQ(merge_lab_map(list_devices, D({{"devices", D({{"R1", D({})}})}})).repr(),
            "{'devices': {'R1': {}}, 'testbed': {}, 'topology': {}}");
  EXPECT_EQ(capture.messages(),
            Strings{warning("unknown source", "devices", "['R1']", "{'R1': {}}")});
}

TEST(MergeLabMap, ReadsEachInputKindInOrder) {
  Value base = D({{"testbed", D({{"name", "tb"}})}});
  log::CaptureLogs capture(log::WARNING);

  // A single mapping is one fragment without provenance.
  merge_lab_map(base, D({{"testbed", D({{"name", "tb2"}})}}));
  EXPECT_EQ(capture.messages(),
            Strings{warning("unknown source", "testbed.name", "'tb'", "'tb2'")});

  // ... even when it looks like a document.
  EXPECT_EQ(lab_map_error([&] {
              // At the top level a mapping is always read as a fragment, so 'fragment' and
              // 'source' are refused as unknown sections. To pass a document with provenance it
              // has to be put into a sequence.
              merge_lab_map(base, D({{"fragment", D({})}, {"source", "s"}}));
            }),
            "unsupported testbed config section(s): fragment, source");

  // A sequence of a document (further keys ignored) and then a bare fragment.
  capture.clear();
  Value document = D({{"fragment", D({{"testbed", D({{"name", "a"}})}})},
                      {"source", "cleaner-a"},
                      {"ignored", 1}});
  // The two kinds of item may be mixed. They are applied in turn to the same result, so the second
  // warning gives 'a' as the old value and not the 'tb' of the base.
  Value items = L({document, D({{"testbed", D({{"name", "b"}})}})});
  EXPECT_EQ(merge_lab_map(base, items).at("testbed").repr(), "{'name': 'b'}");
  EXPECT_EQ(capture.messages(), (Strings{warning("cleaner-a", "testbed.name", "'tb'", "'a'"),
                                         warning("unknown source", "testbed.name", "'a'", "'b'")}));
  // A tuple serves as a sequence too. The 3 counts the base's testbed plus the added devices and
  // topology.
  EXPECT_EQ(merge_lab_map(base, Value::tuple({D({})})).size(), 3u);

  // An input of the wrong kind altogether is a TypeError, while a base that is no mapping is a
  // LabMapError.
  EXPECT_THROW(merge_lab_map(base, Value()), TypeError);
  EXPECT_EQ(lab_map_error([&] { merge_lab_map(L({}), L({})); }),
            "base testbed config must be a dict");
}

TEST(MergeLabMap, AnInvalidLaterDocumentFailsAfterEarlierWarnings) {
  Value base = D({{"devices", D({{"R1", D({{"os", "a"}})}})}});
  const std::string base_before = base.repr();
  log::Logger& driver = log::get_logger("korvo.purgo.lab_map_test.driver");
  log::CaptureLogs capture(log::WARNING);
  // Items are validated one by one as they are merged, not all in advance. The first overrides os
  // and logs its warning before the set in the second is found, so a failed merge can leave
  // warnings about changes that never took effect. The base stays as it was, since the work is
  // done on a copy.
  Value items = L({D({{"devices", D({{"R1", D({{"os", "b"}})}})}}),
                   D({{"devices", D({{"R1", D({{"when", Value::set({})}})}})}})});
  EXPECT_EQ(lab_map_error([&] { merge_lab_map(base, items, driver); }),
            "fragment.devices.R1.when contains unsupported value of type 'set'");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].logger, "korvo.purgo.lab_map_test.driver");
  EXPECT_EQ(base.repr(), base_before);
}

// A base or fragment that shares a subtree between two paths through an
// anchor merges exactly as the same text written out in full, through
// merge_lab_map and through a collector alike.
TEST(MergeLabMap, AnchoredInputsMergeAsWrittenOut) {
  // Index 0 holds the anchored text and index 1 the same content written out. A null second entry
  // means that there is one form only.
  struct {
    const char* name;
    const char* base[2];  // anchored, written out
    const char* first[2];
    const char* second;
  } cases[] = {
      {"base shares a device",
       {"devices: {R1: &D {os: a}, R2: *D}", "devices: {R1: {os: a}, R2: {os: a}}"},
       {"devices: {R1: {os: b}}", nullptr},
       "devices: {R2: {k: 1}}"},
      {"a fragment shares a device",
       {"{}", nullptr},
       {"devices: {R1: &D {os: a}, R2: *D}", "devices: {R1: {os: a}, R2: {os: a}}"},
       "devices: {R1: {os: b}}"},
  };
  log::CaptureLogs capture(log::WARNING);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value merged[2], collected[2];
    for (int form = 0; form < 2; ++form) {
      // Takes the array by reference to its full type and falls back to the first text when the
      // written-out form is null.
      auto text = [form](const char* const(&t)[2]) { return yaml::load(t[form] ? t[form] : t[0]); };
      // In the first row R1 and R2 of the anchored base are one and the same mapping. Setting
      // R1.os to b must give R1 {os: b} and R2 {os: a, k: 1}; were the mapping still shared, R2
      // would read b as well.
      merged[form] = merge_lab_map(text(c.base), L({text(c.first), yaml::load(c.second)}));
      LabMapCollector collector;
      collector.add(text(c.first));
      collector.add(yaml::load(c.second));
      collected[form] = collector.as_dict();
      // A later edit through one path of the result shows through no other.
      merged[form].at("devices").at("R1").as_dict().set("edited", true);
      // Added to R1 before the comparison. If the result still shared a subtree, "edited" would
      // also appear under R2 in the anchored form and the two reprs would differ.
      collected[form].at("devices").at("R1").as_dict().set("edited", true);
    }
    EXPECT_EQ(merged[0].repr(), merged[1].repr());
    EXPECT_EQ(collected[0].repr(), collected[1].repr());
  }
}

// ---------------------------------------------------------------------------
// Artifacts

TEST(ArtifactPaths, NameBothArtifactsInTheDirectory) {
  struct Case {
    std::string directory;
    Value taskid;
    std::string generated, merged;
  };
  // A task id is turned into text and set after "testbed_", so 7 gives testbed_7. The id 0 counts
  // as no id and leaves the suffix out. A directory that already ends in a slash does not get a
  // second one.
  const std::vector<Case> cases = {
      {"/r", Value(), "/r/testbed.clean.generated.yaml", "/r/testbed.clean.merged.yaml"},
      {"/r", "t1", "/r/testbed_t1.clean.generated.yaml", "/r/testbed_t1.clean.merged.yaml"},
      {"/r", 7, "/r/testbed_7.clean.generated.yaml", "/r/testbed_7.clean.merged.yaml"},
      {"/r", "", "/r/testbed.clean.generated.yaml", "/r/testbed.clean.merged.yaml"},
      {"/r", 0, "/r/testbed.clean.generated.yaml", "/r/testbed.clean.merged.yaml"},
      {"/r/", Value(), "/r/testbed.clean.generated.yaml", "/r/testbed.clean.merged.yaml"},
      {"", Value(), "testbed.clean.generated.yaml", "testbed.clean.merged.yaml"},
  };
  for (const auto& c : cases) {
    auto [generated, merged] = generated_testbed_artifact_paths(c.directory, c.taskid);
    EXPECT_EQ(generated, c.generated);
    EXPECT_EQ(merged, c.merged);
  }
}

TEST(ArtifactPaths, RefuseTaskIdsThatAreNotOneFileNameComponent) {
  // The id becomes part of a file name, so separators and dot names are refused. The last entry
  // needs its explicit length 3: without it the literal would end at the NUL and become plain "a",
  // which is an acceptable name.
  for (const std::string& id :
       std::vector<std::string>{"..", ".", "../etc", "a/b", std::string("a\0b", 3)})
    EXPECT_EQ(lab_map_error([&] { generated_testbed_artifact_paths("/r", id); }),
              "task id " + Value(id).repr() + " is not a safe file name component");
}

// GoogleTest builds a new fixture object for each test, so the tests can reuse names such as
// g.yaml without seeing each other's files.
class Artifacts : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  test_support::TempDir dir_{"lab_map_test."};
};

TEST_F(Artifacts, GeneratedArtifactHasOneDocumentPerFragmentUnderItsHeader) {
  LabMapCollector c;
  c.add_device(
      "R1", D({{"os", "iosxe"}}), Value(),
      D({{"device", "R1"}, {"cleaner", "DemoCleaner"}, {"taskid", Value()}, {"pid", 4242}}));
  c.add(D({}));
  c.add(D({{"topology", D({{"R1", D({{"links", L({"l1", "l2"})}})}})}}), "stage-b");
  c.add(D({{"testbed", D({{"name", "tb"}})}}), D({{"order", 9}, {"device", "R2"}}));
  c.add(D({}), 0);
  c.add(D({}), "");
  write_generated_lab_map(c, path("g.yaml"));
  // The comment header lists the source's own keys and then the document's position, counted from
  // 0. A text source is shown as "source: stage-b", and a source of 0 gives no source line. The
  // fourth document brings its own 'order' of 9: the key keeps its first place, but the value is
  // replaced by the position 3. A missing task id is written as null, as YAML spells it.
  EXPECT_EQ(read_file(path("g.yaml")),
            "---\n"
            "# generated_by:\n"
            "#   device: R1\n"
            "#   cleaner: DemoCleaner\n"
            "#   taskid: null\n"
            "#   pid: 4242\n"
            "#   order: 0\n"
            "devices:\n"
            "  R1:\n"
            "    os: iosxe\n"
            "---\n"
            "# generated_by:\n"
            "#   order: 1\n"
            "{}\n"
            "---\n"
            "# generated_by:\n"
            "#   source: stage-b\n"
            "#   order: 2\n"
            "topology:\n"
            "  R1:\n"
            "    links:\n"
            "    - l1\n"
            "    - l2\n"
            "---\n"
            "# generated_by:\n"
            "#   order: 3\n"
            "#   device: R2\n"
            "testbed:\n"
            "  name: tb\n"
            "---\n"
            "# generated_by:\n"
            "#   order: 4\n"
            "{}\n"
            "---\n"
            "# generated_by:\n"
            "#   order: 5\n"
            "{}\n");
  // Replacing 'order' in the header must not reach the record, which still holds 9.
  EXPECT_EQ(c.documents().at(3).at("source").repr(), "{'order': 9, 'device': 'R2'}");
}

TEST_F(Artifacts, EmptyInputsGiveAnEmptyFileAndTheThreeSections) {
  { std::ofstream(path("g.yaml")) << "old content\n"; }
  LabMapCollector empty;
  // The file already holds text at this point, so the check shows that writing replaces the
  // content instead of appending to it.
  write_generated_lab_map(empty, path("g.yaml"));
  EXPECT_EQ(read_file(path("g.yaml")), "");
  write_merged_lab_map(merge_lab_map(D({}), empty), path("m.yaml"));
  EXPECT_EQ(read_file(path("m.yaml")), "testbed: {}\ndevices: {}\ntopology: {}\n");
}

TEST_F(Artifacts, WriteFailuresPropagateAndLeaveNoPartialFile) {
  // The writers do not create a missing directory; the failure reaches the caller as an OSError.
  // The call below shows the same for a list without any documents, so the file is opened even
  // when there is nothing to write.
  EXPECT_THROW(write_merged_lab_map(D({}), path("missing/m.yaml")), OSError);
  EXPECT_THROW(write_generated_lab_map(L({}), path("missing/g.yaml")), OSError);

  // Fragments are written unvalidated; the YAML writer refuses bytes after the
  // first document was written: neither the artifact nor a temporary file is left.
  Value items = L({D({{"devices", D({})}}), D({{"devices", D({{"R1", Value::bytes("x")}})}})});
  EXPECT_THROW(write_generated_lab_map(items, path("g.yaml")), yaml::RepresenterError);
  // Checking the whole directory, not just g.yaml, also catches a temporary file left under
  // another name.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // Artifacts hold device credentials: the owner's alone.
  write_merged_lab_map(D({}), path("m.yaml"));
  // Compared for equality, so a single extra bit for group or others fails the test.
  EXPECT_EQ(std::filesystem::status(path("m.yaml")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Artifacts, ThreeCleanersMergedAndWrittenReadBackAsExpected) {
  LabMapCollector c;
  // A fixed pid keeps the labels in the expected warnings predictable.
  auto source = [](const char* device, const char* cleaner) {
    return D({{"device", device}, {"cleaner", cleaner}, {"taskid", Value()}, {"pid", 100}});
  };
  c.add_device("R1",
               D({{"os", "iosxe"}, {"credentials", D({{"default", D({{"password", "pw"}})}})}}),
               D({{"links", L({"R1-R2"})}}), source("R1", "ImageCleaner"));
  c.add(D({{"devices", D({{"R2", D({{"os", "nxos"}, {"mgmt", "10.0.0.2"}})}})}}),
        source("R2", "ImageCleaner"));
  c.add(D({{"testbed", D({{"name", "lab-merged"}})},
           {"devices", D({{"R1", D({{"os", "iosxr"}, {"type", "router"}})}})}}),
        source("R1", "RoleCleaner"));

  // Chosen so that some collected values equal the base and stay silent (R1.os from the first
  // cleaner, R2.os, R1.type), some are new (credentials, mgmt, the topology) and two differ.
  Value base =
      D({{"testbed", D({{"name", "lab"}, {"servers", D({{"tftp", "10.0.0.9"}})}})},
         {"devices",
          D({{"R1", D({{"os", "iosxe"}, {"type", "router"}})}, {"R2", D({{"os", "nxos"}})}})}});
  const auto [generated_path, merged_path] = generated_testbed_artifact_paths(dir_.path().string());
  log::CaptureLogs capture(log::WARNING);
  write_generated_lab_map(c, generated_path);
  Value merged = merge_lab_map(base, c);
  write_merged_lab_map(merged, merged_path);

  // Key order follows the merge: the base's own keys first, then additions in the order they were
  // collected. That puts credentials after type in R1 and topology after devices.
  Value expected =
      D({{"testbed", D({{"name", "lab-merged"}, {"servers", D({{"tftp", "10.0.0.9"}})}})},
         {"devices", D({{"R1", D({{"os", "iosxr"},
                                  {"type", "router"},
                                  {"credentials", D({{"default", D({{"password", "pw"}})}})}})},
                        {"R2", D({{"os", "nxos"}, {"mgmt", "10.0.0.2"}})}})},
         {"topology", D({{"R1", D({{"links", L({"R1-R2"})}})}})}});
  Value loaded = yaml::load_file(merged_path);
  EXPECT_EQ(loaded, expected) << loaded.repr();
  EXPECT_EQ(loaded.repr(), expected.repr());  // key order too
  // Both overrides come from the third document. The old value of R1.os is 'iosxe' because the
  // first document repeated the base's value, and the new credentials raise no warning, so the
  // password does not appear in the log.
  EXPECT_EQ(capture.messages(),
            (Strings{warning("device=R1, cleaner=RoleCleaner, taskid=None, pid=100", "testbed.name",
                             "'lab'", "'lab-merged'"),
                     warning("device=R1, cleaner=RoleCleaner, taskid=None, pid=100",
                             "devices.R1.os", "'iosxe'", "'iosxr'")}));

  const std::string text = read_file(generated_path);
  // Parsing drops the comment headers, so the documents are compared as data here and the headers
  // are searched for in the raw text below.
  std::vector<Value> docs = yaml::load_all(text);
  ASSERT_EQ(docs.size(), 3u);
  // Each search starts at the previous match, which makes the headers appear in document order.
  // The same header cannot match twice, because its last line carries the position.
  std::size_t at = 0;
  for (std::size_t n = 0; n < docs.size(); ++n) {
    const Value doc = c.documents().at(static_cast<std::int64_t>(n));
    EXPECT_EQ(docs[n], doc.at("fragment"));
    std::string header = "---\n# generated_by:\n";
    // Rebuilds the header from the recorded source, with null for a missing value. The order line
    // can simply be appended because none of these sources has an 'order' key of its own.
    for (const auto& [k, v] : doc.at("source").as_dict())
      header += "#   " + k.str() + ": " + (v.is_none() ? std::string("null") : v.str()) + "\n";
    header += "#   order: " + std::to_string(n) + "\n";
    at = text.find(header, at);
    ASSERT_NE(at, std::string::npos) << header;
  }
}

}  // namespace
}  // namespace korvo::purgo::lab_map

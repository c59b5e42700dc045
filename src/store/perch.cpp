/*
 * Works out where the node keeps its data: the root, the fixed paths below it and the directory of
 * each session. perch and default_data_root end the process when there is no root, and so do the
 * fixed paths, which are built on perch; session_dir uses find_perch and hands the error back
 * instead. For a session, the name is checked as a path component, sorted by classify_session_name
 * and then placed by session_dir_at, either directly in the owlery or under the nested directory
 * of its base.
 */
#include "store/perch.hpp"

#include "base/diag.hpp"
#include "platform/data_root.hpp"
#include "platform/env.hpp"

namespace orv::store {

namespace {

constexpr std::string_view OWLERY = "owlery";
constexpr std::string_view MARROW_SUFFIX = "-marrow";
constexpr std::string_view WORKER_MARK = "-w";

bool all_ascii_digits(std::string_view text) {
  // Without this, a name such as "job-w" with nothing after the mark would pass as a worker.
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

base::Error not_a_component(std::string_view what, std::string_view name) {
  return base::invalid_input(std::string(what) + " is not one path component: \"" + std::string(name) + "\"");
}

}  // namespace

Path default_data_root() {
  auto root = platform::default_data_root();
  if (!root.ok()) base::fatal(root.error().message);
  return std::move(root).value();
}

Path perch() {
  auto root = find_perch();
  if (!root.ok()) base::fatal(root.error().message);
  return std::move(root).value();
}

base::Result<Path> find_perch() {
  // The platform default is not consulted when the variable is usable, so a machine without a
  // default root still works with ORV_HOME set.
  if (auto home = platform::env_nonempty_text("ORV_HOME")) return Path(*home);
  return platform::default_data_root();
}

Path identity_dir() { return perch() / "identity"; }
Path owlery_dir() { return perch() / OWLERY; }
Path epoch_path() { return identity_dir() / "epoch"; }
Path roster_path() { return identity_dir() / "roster.json"; }
Path subnet_path() { return identity_dir() / "subnet.json"; }
Path peer_addrs_path() { return perch() / "identity" / "peer-addrs.json"; }
Path attachment_path() { return perch() / "identity" / "attachment.json"; }

SessionNameClass classify_session_name(std::string_view name) {
  // Only the first "-w" counts, and the worker test comes before the suffix test.
  std::size_t mark = name.find(WORKER_MARK);
  // "build-w12" has its mark at 5 and "12" after it, so it is a worker. "a-w1-w2" is judged on
  // "1-w2" and is plain, as is "-w3", whose base would be empty.
  if (mark != std::string_view::npos && mark > 0 && all_ascii_digits(name.substr(mark + WORKER_MARK.size())))
    return SessionNameClass::Worker;
  // The name must be longer than the suffix, so a bare "-marrow" stays plain instead of getting an
  // empty base.
  if (name.size() > MARROW_SUFFIX.size() && name.ends_with(MARROW_SUFFIX))
    return SessionNameClass::NestedSuffix;
  return SessionNameClass::Plain;
}

bool is_worker_name(std::string_view name) { return classify_session_name(name) == SessionNameClass::Worker; }

std::optional<std::string> nested_base_name(std::string_view name, SessionNameClass cls) {
  switch (cls) {
    case SessionNameClass::Plain:
      return std::nullopt;
    case SessionNameClass::NestedSuffix:
      // cls must be the class of this same name: the suffix is cut off by length alone, without
      // looking at the text again.
      return std::string(name.substr(0, name.size() - MARROW_SUFFIX.size()));
    case SessionNameClass::Worker: {
      // The same first mark that classify_session_name used, so "build-w12" gives "build".
      std::size_t mark = name.find(WORKER_MARK);
      if (mark == std::string_view::npos) return std::nullopt;
      return std::string(name.substr(0, mark));
    }
  }
  return std::nullopt;
}

bool is_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is spelled out because the set ends in a NUL, and a view made from the bare
  // literal would stop before it.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

base::Result<Path> session_dir(std::string_view name, std::optional<std::string_view> parent) {
  // Check before resolving the root, so a refused name never reaches the environment lookup.
  if (!is_path_component(name)) return not_a_component("session name", name);
  if (parent && !is_path_component(*parent)) return not_a_component("parent session name", *parent);
  // The broker asks for session directories while it serves; a missing root fails the one
  // caller instead of ending the process.
  ORV_TRY_ASSIGN(Path root, find_perch());
  return session_dir_at(root / OWLERY, name, parent);
}

base::Result<Path> session_dir_at(const Path& owlery, std::string_view name,
                                  std::optional<std::string_view> parent) {
  // Checked here as well because callers can come straight to this function with their own owlery.
  if (!is_path_component(name)) return not_a_component("session name", name);
  if (parent && !is_path_component(*parent)) return not_a_component("parent session name", *parent);
  SessionNameClass cls = classify_session_name(name);
  // A parent given with a plain name is checked above but has no effect on the place.
  if (cls == SessionNameClass::Plain) return owlery / Path(std::string(name));
  // A given parent wins over the base in the name: "build-w12" goes to build/nested/build-w12
  // alone, but to main/nested/build-w12 with parent "main".
  std::string base = parent ? std::string(*parent) : nested_base_name(name, cls).value_or(std::string());
  // A derived base such as ".." (from "..-marrow") would climb out of the owlery.
  if (!is_path_component(base)) return not_a_component("base session name", base);
  return owlery / Path(base) / "nested" / Path(std::string(name));
}

}  // namespace orv::store

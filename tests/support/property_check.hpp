#pragma once
// Runs a RapidCheck property with counts of the test's own and fails the running GoogleTest with
// RapidCheck's message: the seed and the shrunk case, which RC_PARAMS="reproduce=..." runs
// again. A property whose every case runs a host, or waits on real time, affords a few dozen
// cases in CI, not RC_GTEST_PROP's hundred.
//   rc::detail::TestParams params = rc::detail::configuration().testParams;
//   params.maxSuccess = 20;
//   testsupport::check_property("Suite/Name", "what holds", params, [] { ... RC_ASSERT(...); });

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <sstream>
#include <string>
#include <utility>

namespace orv::testsupport {

template <typename Property>
void check_property(std::string id, std::string description, const rc::detail::TestParams& params,
                    Property property) {
  rc::detail::TestMetadata metadata;
  metadata.id = std::move(id);
  metadata.description = std::move(description);
  const auto result = rc::detail::checkTestable(std::move(property), metadata, params);
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream out;
    rc::detail::printResultMessage(result, out);
    FAIL() << out.str();
  }
}

}  // namespace orv::testsupport

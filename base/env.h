// Process facts a host may record or query: whether this is a unit test
// run (flag is_unit_test) and the building environment, a map from key to
// value (e.g. "target", the program being built) that the version text and
// the flag dump print. The library itself never fills the map.
// Thread-safety: the map has no lock; the host fills it before anything
// lists or reads it.
#ifndef BASE_ENV_H_
#define BASE_ENV_H_

#include <gflags/gflags.h>

#include <string>
#include <utility>
#include <vector>

DECLARE_bool(is_unit_test);

namespace base {

// The value of the flag is_unit_test.
bool is_unit_test();

// Inserts or replaces the entry for key.
void SetBuildingEnv(const std::string& key, const std::string& value);

// Copies the value of key into *value; false (output untouched) when the
// key is absent.
bool GetBuildingEnv(const std::string& key, std::string* value);

// Replaces *envs with every (key, value) pair in key order.
void ListBuildingEnvs(std::vector<std::pair<std::string, std::string> >* envs);

}  // namespace base

#endif  // BASE_ENV_H_

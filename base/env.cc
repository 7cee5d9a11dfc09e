/*
 * Holds the unit-test flag and a process-wide string map that the three building-environment
 * functions share.
 */
#include "base/env.h"

#include <map>

DEFINE_bool(is_unit_test, false, "");

namespace base {

namespace {

// Created on first use, destroyed at process exit.
std::map<std::string, std::string>& BuildingEnv() {
  // Local to the function so that static initialisers in other files can already use the map.
  static std::map<std::string, std::string> env;
  return env;
}

}  // namespace

bool is_unit_test() { return FLAGS_is_unit_test; }

void SetBuildingEnv(const std::string& key, const std::string& value) {
  BuildingEnv()[key] = value;
}

bool GetBuildingEnv(const std::string& key, std::string* value) {
  const std::map<std::string, std::string>& env = BuildingEnv();
  // Uses find because operator[] would insert an empty entry for a missing key.
  auto it = env.find(key);
  if (it == env.end()) return false;
  *value = it->second;
  return true;
}

void ListBuildingEnvs(std::vector<std::pair<std::string, std::string> >* envs) {
  envs->clear();
  const std::map<std::string, std::string>& env = BuildingEnv();
  envs->assign(env.begin(), env.end());
}

}  // namespace base

/*
 * Keeps a two-level table, interface name to implementation name to factory, and makes objects
 * through it. RegisterFactory fills the table; NewInstanceByName and SingletonInstanceByName both
 * search it with FindFactory and differ only in the factory method they call next. RegisterFactory
 * takes no lock, so it must not overlap with a lookup on another thread.
 */
#include "util/registerer/registerer.h"

#include "base/logging.h"

namespace registerer {

BaseClassMap& global_factory_map() {
  // Never destroyed: registrations and lookups may happen during static
  // initialisation and destruction of other objects.
  static BaseClassMap* map = new BaseClassMap();
  return *map;
}

bool RegisterFactory(const std::string& base_name, const std::string& name,
                     ObjectFactory* (*create)()) {
  // operator[] adds an empty inner map the first time an interface name is seen, so no separate
  // set-up step per interface is needed.
  FactoryMap& factories = global_factory_map()[base_name];
  if (factories.find(name) != factories.end()) {
    LOG(ERROR) << "register instance " << name << " fail.";
    return false;
  }
  LOG(INFO) << "register instance " << name << " suc.";
  factories[name] = create();
  return true;
}

static ObjectFactory* FindFactory(const std::string& base_name,
                                  const std::string& name) {
  // Lookups only read the map (no insertion), so they may run concurrently.
  const BaseClassMap& map = global_factory_map();
  BaseClassMap::const_iterator base = map.find(base_name);
  FactoryMap::const_iterator it;
  // The order of the two tests matters: `base` may be dereferenced only once it is known not to be
  // end(), and `it` is set only in that case.
  if (base == map.end() ||
      (it = base->second.find(name)) == base->second.end()) {
    LOG(ERROR) << "Get instance " << name << " failed.";
    return nullptr;
  }
  return it->second;
}

Any NewInstanceByName(const std::string& base_name, const std::string& name) {
  ObjectFactory* factory = FindFactory(base_name, name);
  return factory ? factory->NewInstance() : Any();
}

Any SingletonInstanceByName(const std::string& base_name,
                            const std::string& name) {
  ObjectFactory* factory = FindFactory(base_name, name);
  return factory ? factory->GetSingletonInstance() : Any();
}

std::vector<std::string> InstanceNames(const std::string& base_name) {
  std::vector<std::string> names;
  const BaseClassMap& map = global_factory_map();
  BaseClassMap::const_iterator base = map.find(base_name);
  if (base == map.end()) return names;
  for (const auto& entry : base->second) names.push_back(entry.first);
  return names;
}

}  // namespace registerer

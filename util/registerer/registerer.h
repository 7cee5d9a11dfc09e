// Object registry: maps (interface name, implementation name) to a factory
// so that an implementation can be chosen by a name held in data.
//
// Each implementation registers itself while the library is loaded, inside
// its own namespace:
//
//   namespace util {
//   REGISTER_CLASS_WITH_PRIORITY(ShardingPolicy, DocIDSharding, 101);
//   }
//
// declares util::registerer::ObjectFactoryDocIDSharding and
// util::registerer::register_factory_DocIDSharding, and runs the latter at
// load time with the given GCC init priority (101..65535; lower runs first,
// and every prioritised initialiser runs before the unprioritised ones).
// REGISTER_CLASS(base, name) registers with no priority.
//
// Each interface declares its lookup class in its own namespace:
//
//   namespace util {
//   REGISTER_REGISTERER(ShardingPolicy);   // util::ShardingPolicyRegisterer
//   }
//
// GetInstanceByName(name) returns a new object owned by the caller, or null
// with an ERROR line when `name` is not registered under that interface.
//
// A library linked as a static archive only contributes the object files
// whose symbols are referenced, so the interface header should also name
// each implementation with REGISTERER_LINK(name) (in the same namespace):
// every program that includes the header then links the registrations.
//
// Registration happens only at load time; afterwards the map is read-only
// and lookups are safe from any number of threads.
#ifndef UTIL_REGISTERER_REGISTERER_H_
#define UTIL_REGISTERER_REGISTERER_H_

#include <map>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/singleton.h"

namespace registerer {

// Type-erased holder of one value (here: a pointer to a new or shared
// object). Destroying an Any destroys its holder, never the pointee.
class Any {
 public:
  Any() : content_(nullptr) {}
  template <typename T>
  explicit Any(const T& value) : content_(new Holder<T>(value)) {}
  Any(const Any& other)
      : content_(other.content_ ? other.content_->clone() : nullptr) {}
  Any(Any&& other) noexcept : content_(other.content_) {
    other.content_ = nullptr;
  }
  Any& operator=(Any other) {
    std::swap(content_, other.content_);
    return *this;
  }
  ~Any() { delete content_; }

  bool empty() const { return content_ == nullptr; }

  // Pointer to the held value, or null when empty. The held type is not
  // checked: ask for the type that was stored.
  template <typename T>
  T* any_cast() {
    return content_ ? &static_cast<Holder<T>*>(content_)->held_ : nullptr;
  }

  class PlaceHolder {
   public:
    virtual ~PlaceHolder() {}
    virtual PlaceHolder* clone() const = 0;
  };

  template <typename T>
  class Holder : public PlaceHolder {
   public:
    explicit Holder(const T& value) : held_(value) {}
    PlaceHolder* clone() const override { return new Holder(held_); }
    T held_;
  };

 private:
  PlaceHolder* content_;
};

// Abstract factory of one implementation. The base versions return an
// empty Any.
class ObjectFactory {
 public:
  ObjectFactory() {}
  virtual ~ObjectFactory() {}
  virtual Any NewInstance() { return Any(); }
  virtual Any GetSingletonInstance() { return Any(); }

 private:
  DISALLOW_COPY_AND_ASSIGN(ObjectFactory);
};

typedef std::map<std::string, ObjectFactory*> FactoryMap;
typedef std::map<std::string, FactoryMap> BaseClassMap;

// The one process-wide map from interface name to its factories. Created
// empty on first use and never destroyed.
BaseClassMap& global_factory_map();

// Enters the factory made by `create` under base/name. Logs INFO
// "register instance NAME suc." on success; when the name is already taken
// logs ERROR "register instance NAME fail.", keeps the first factory and
// does not call `create`. Returns whether the factory was entered.
bool RegisterFactory(const std::string& base_name, const std::string& name,
                     ObjectFactory* (*create)());

// Calls NewInstance() of the factory base/name. Returns an empty Any and
// logs ERROR "Get instance NAME failed." when there is none.
Any NewInstanceByName(const std::string& base_name, const std::string& name);

// Calls GetSingletonInstance() of the factory base/name; empty Any (and the
// same ERROR line) when there is none.
Any SingletonInstanceByName(const std::string& base_name,
                            const std::string& name);

// Implementation names registered under `base_name`, in sorted order.
std::vector<std::string> InstanceNames(const std::string& base_name);

// The process-wide shared instance of T (Singleton<T>): created on first
// use, deleted when the host's base::AtExitManager is destroyed.
template <typename T>
T* SharedInstance() {
  return ::Singleton<T>::get();
}

// Runs a registration function when constructed; used for the load-time
// registration objects.
struct Registration {
  explicit Registration(void (*fn)()) { fn(); }
};

// Takes the pointer of type T* out of an Any that holds one, else null.
template <typename T>
T* AnyToPointer(Any any) {
  T** p = any.any_cast<T*>();
  return p ? *p : nullptr;
}

}  // namespace registerer

// Declares the lookup class `base_class##Registerer` for an interface.
// Use inside the interface's namespace.
#define REGISTER_REGISTERER(base_class)                                        \
  class base_class##Registerer {                                               \
   public:                                                                     \
    /* A new object owned by the caller, or null (ERROR line). */              \
    static base_class* GetInstanceByName(const ::std::string& name) {          \
      return ::registerer::AnyToPointer<base_class>(                           \
          ::registerer::NewInstanceByName(#base_class, name));                 \
    }                                                                          \
    /* The shared instance (not owned by the caller), or null. */              \
    static base_class* GetSingletonInstanceByName(const ::std::string& name) { \
      return ::registerer::AnyToPointer<base_class>(                           \
          ::registerer::SingletonInstanceByName(#base_class, name));           \
    }                                                                          \
    /* The name of the only implementation, or "" when not exactly one. */     \
    static ::std::string GetUniqInstanceName() {                               \
      ::std::vector<::std::string> names =                                     \
          ::registerer::InstanceNames(#base_class);                            \
      return names.size() == 1 ? names[0] : ::std::string();                   \
    }                                                                          \
    /* A new object of the only implementation, or null. */                    \
    static base_class* GetUniqInstance() {                                     \
      ::std::string name = GetUniqInstanceName();                              \
      return name.empty() ? nullptr : GetInstanceByName(name);                 \
    }                                                                          \
    /* Whether `name` is registered under this interface. */                   \
    static bool IsValid(const ::std::string& name) {                           \
      for (const ::std::string& n :                                            \
           ::registerer::InstanceNames(#base_class)) {                         \
        if (n == name) return true;                                            \
      }                                                                        \
      return false;                                                            \
    }                                                                          \
  }

// Declares the factory and registration function of implementation `name`
// of interface `base_class` in a namespace `registerer` nested in the
// current namespace. `name` needs a default constructor.
#define SST_REGISTER_CLASS_IMPL(base_class, name, init_attribute)              \
  namespace registerer {                                                       \
  class ObjectFactory##name : public ::registerer::ObjectFactory {             \
   public:                                                                     \
    ::registerer::Any NewInstance() override {                                 \
      return ::registerer::Any(static_cast<base_class*>(new name()));          \
    }                                                                          \
    ::registerer::Any GetSingletonInstance() override {                        \
      return ::registerer::Any(                                                \
          static_cast<base_class*>(::registerer::SharedInstance<name>()));     \
    }                                                                          \
  };                                                                           \
  inline ::registerer::ObjectFactory* create_factory_##name() {                \
    return new ObjectFactory##name();                                          \
  }                                                                            \
  void register_factory_##name() {                                             \
    ::registerer::RegisterFactory(#base_class, #name, &create_factory_##name); \
  }                                                                            \
  static ::registerer::Registration registration_##name init_attribute(        \
      &register_factory_##name);                                               \
  int link_anchor_##name = 0;                                                  \
  }

// Makes every program that includes the header using this macro link the
// object file that registers `name`, also when the library is linked as a
// static archive (whose members are otherwise only linked when some symbol
// of theirs is referenced). Use in the interface's header, in the
// namespace where REGISTER_CLASS... for `name` is used.
#define REGISTERER_LINK(name)                                      \
  namespace registerer {                                           \
  extern int link_anchor_##name;                                   \
  __attribute__((used)) static int* const link_anchor_ref_##name = \
      &link_anchor_##name;                                         \
  }

// Registers with a GCC init priority so that the registration runs before
// every initialiser of lower (or no) priority in the same library.
#define REGISTER_CLASS_WITH_PRIORITY(base_class, name, priority) \
  SST_REGISTER_CLASS_IMPL(base_class, name,                      \
                          __attribute__((init_priority(priority))))

#define REGISTER_CLASS(base_class, name) \
  SST_REGISTER_CLASS_IMPL(base_class, name, )

#endif  // UTIL_REGISTERER_REGISTERER_H_

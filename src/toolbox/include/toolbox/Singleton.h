#ifndef TOOLBOX_SINGLETON_H
#define TOOLBOX_SINGLETON_H

namespace toolbox {

// Base of explicitly created and deleted singletons. T befriends Singleton<T>
// so its protected constructor can be reached from Construct.
template <class T>
class Singleton {
 public:
  static T* Construct() { return new T(); }
  static void Destruct(T* instance) { delete instance; }

 protected:
  Singleton() {}
  ~Singleton() {}
};

}  // namespace toolbox

#endif

// Callback interfaces handed to the library by its callers.
//
// base::ResultCallback2<R, A1, A2> is an object with one operation Call(a1, a2)
// returning R. The library calls it and never deletes it: the caller owns it.
// Thread-safety: as the implementation supplied by the caller.
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

namespace base {

template <typename R, typename A1, typename A2>
class ResultCallback2 {
 public:
  virtual ~ResultCallback2() {}
  // Runs the callback; what the result means is up to the caller of the API.
  virtual R Call(A1 a1, A2 a2) = 0;
};

}  // namespace base

#endif  // BASE_CALLBACK_H_

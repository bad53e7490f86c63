// Small pieces the function groups of the administration server share: the
// "ok" and "error" answers and the wrapper that runs the session check
// before a function.
#pragma once

#include <string>
#include <utility>

#include "service/admin/gui_srv.h"

inline void AnswerOk(TRpcValue& result) {
  result.Set("res", "ok");
}

inline void AnswerError(TRpcValue& result, const std::string& message) {
  result.Set("res", "error");
  result.Set("msg", message);
}

// `body(params, result)` runs only after the session check passed; a failed
// check has written its record already.
template <class TBody>
TRpcHandler SessionChecked(TqelGuiSrv& srv, TBody body) {
  return
      [&srv, body = std::move(body)](TCallContext&, const TRpcParams& params, TRpcValue& result) {
        if (!srv.CheckSession(params, result)) return;
        body(params, result);
      };
}

// Registers `self->*fn` as function `name` of `provider`, behind the session
// check.
template <class TGroup>
void AddSessionFunction(TqelDataProvider& provider, TqelGuiSrv& srv, const char* name,
                        const TGroup* self,
                        void (TGroup::*fn)(const TRpcParams&, TRpcValue&) const) {
  provider.AddFunction(name, SessionChecked(srv, [self, fn](const TRpcParams& p, TRpcValue& r) {
                         (self->*fn)(p, r);
                       }));
}

// The ten standard plug-ins: how the votes of a resource's clients combine
// into one state. Scalar plug-ins keep one aggregate per vote class
// (required, suppressible, suppressible2) and the combined required and
// suppressible aggregate in the resource's internal_state.
#include <string.h>

#include "err.h"
#include "npa_internal.h"

namespace {

// Turns a client's new vote into the state requested from the resource. On entry the new vote is
// the client's pending request, while its active request still holds the old one; the scalar
// functions use both to take the old vote out and put the new one in. read_vote collects the two,
// and the aggregate of the client's class is then adjusted directly or refolded from the client
// list. Aggregates carry over from call to call, so an update relies on those before it. The
// tables at the end bind each function to the client types it accepts.
constexpr uint32_t kScalarClients = NPA_CLIENT_RESERVED2 | NPA_CLIENT_REQUIRED | NPA_CLIENT_IMPULSE |
                                    NPA_CLIENT_LIMIT_MAX | NPA_CLIENT_SUPPRESSIBLE | NPA_CLIENT_SUPPRESSIBLE2;
// Stops the build if a client type's bit changes in a way that alters this mask.
static_assert(kScalarClients == 0x8b42);

constexpr int kNoClass = -1;

// 0 required, 1 suppressible, 2 suppressible2; other types vote in no class.
int class_of(uint32_t type) {
  switch (type) {
  case NPA_CLIENT_REQUIRED: return NPA_REQUIRED_INDEX;
  case NPA_CLIENT_SUPPRESSIBLE: return NPA_SUPPRESSIBLE_INDEX;
  case NPA_CLIENT_SUPPRESSIBLE2: return NPA_SUPPRESSIBLE2_INDEX;
  default: return kNoClass;
  }
}

uint32_t type_of_class(int cls) {
  switch (cls) {
  case NPA_REQUIRED_INDEX: return NPA_CLIENT_REQUIRED;
  case NPA_SUPPRESSIBLE_INDEX: return NPA_CLIENT_SUPPRESSIBLE;
  default: return NPA_CLIENT_SUPPRESSIBLE2;
  }
}

// A client that just changed type voted in the other one of required and
// suppressible before.
int old_class_of(int cls) { return cls == NPA_REQUIRED_INDEX ? NPA_SUPPRESSIBLE_INDEX : NPA_REQUIRED_INDEX; }

// One client's change: the class it votes in now, its new and old requests, and whether the old
// one was counted in another class.
struct vote {
  int cls;
  npa_resource_state request;
  npa_resource_state old_request;
  bool type_changed;
};

vote read_vote(npa_resource *r, npa_client *c, bool replace_max) {
  vote v{class_of(c->type), NPA_PENDING_REQUEST(c).state, NPA_ACTIVE_REQUEST(c).state,
         (c->request_attr & NPA_REQUEST_CHANGED_TYPE) != 0};
  if (v.cls != kNoClass && replace_max && v.request == 0xFFFFFFFFu) {
    v.request = r->definition->max;
    // Stored back so that the request kept for the client is the value counted here. With a max of
    // 100, a sum adds 100 for a vote of 0xFFFFFFFF and must later subtract 100, not 0xFFFFFFFF.
    NPA_PENDING_REQUEST(c).state = v.request;
  }
  if (v.type_changed && v.cls == NPA_SUPPRESSIBLE2_INDEX) v.type_changed = false;
  return v;
}

// Folds the active requests of the clients of one type, the given client
// excepted, into start.
template <typename Fold>
npa_resource_state fold_clients(npa_resource *r, uint32_t type, const npa_client *except, npa_resource_state start,
                                Fold fold) {
  npa_resource_state acc = start;
  // The excepted client is the one that is changing and its active request is outdated, so callers
  // pass its new vote as start, or the neutral value for a class it has left.
  for (npa_client *c = r->clients; c; c = c->next)
    if (c != except && c->type == type) acc = fold(acc, NPA_ACTIVE_REQUEST(c).state);
  return acc;
}

// Zero means no vote here, so it does not win: 0 and 5 give 5, and only two zeros give 0.
npa_resource_state min_nonzero(npa_resource_state a, npa_resource_state b) {
  if (!a) return b;
  if (!b) return a;
  return a < b ? a : b;
}
npa_resource_state max_of(npa_resource_state a, npa_resource_state b) { return a > b ? a : b; }
npa_resource_state or_of(npa_resource_state a, npa_resource_state b) { return a | b; }
// A logical and that yields 0 or 1: 4 and 2 give 1, where a bitwise and would give 0.
npa_resource_state and_of(npa_resource_state a, npa_resource_state b) { return (a && b) ? 1 : 0; }

npa_resource_state min_update(npa_resource *r, npa_client *c) {
  npa_resource_state *is = r->internal_state;
  vote v = read_vote(r, c, true);
  if (v.cls != kNoClass) {
    const npa_resource_state cur = is[v.cls];
    // The vote that equals the minimum is rising or being withdrawn, and the aggregate alone
    // cannot tell the next lowest, so the class is refolded. With votes 3 and 5, moving 3 to 7
    // gives 5. A lower vote simply replaces the minimum; in other cases it stands.
    if ((v.request == 0 || (cur != 0 && v.request >= cur)) && v.old_request == cur && !v.type_changed)
      is[v.cls] = fold_clients(r, c->type, c, v.request, min_nonzero);
    else if (v.request != 0 && (cur == 0 || v.request < cur))
      is[v.cls] = v.request;
    if (v.type_changed) {
      const int old = old_class_of(v.cls);
      // A vote that left this class matters only if it equalled the minimum. The fold starts at 0,
      // which counts as no vote.
      if (is[old] == v.old_request) is[old] = fold_clients(r, type_of_class(old), c, 0, min_nonzero);
    }
  }
  // Suppressible2 stays out of the combined aggregate and enters only the returned state.
  const npa_resource_state combined = min_nonzero(is[NPA_REQUIRED_INDEX], is[NPA_SUPPRESSIBLE_INDEX]);
  is[NPA_COMBINED_INDEX] = combined;
  return min_nonzero(combined, is[NPA_SUPPRESSIBLE2_INDEX]);
}

npa_resource_state max_update(npa_resource *r, npa_client *c) {
  npa_resource_state *is = r->internal_state;
  vote v = read_vote(r, c, true);
  if (v.cls != kNoClass) {
    const npa_resource_state cur = is[v.cls];
    // When the vote that equals the maximum does not rise, another client's may now be the
    // highest, so the class is refolded: with votes 8 and 5, moving 8 to 2 gives 5. Otherwise
    // comparing with the current maximum is enough.
    if (v.request <= cur && v.old_request == cur && !v.type_changed)
      is[v.cls] = fold_clients(r, c->type, c, v.request, max_of);
    else
      is[v.cls] = max_of(v.request, cur);
    if (v.type_changed) {
      const int old = old_class_of(v.cls);
      if (is[old] == v.old_request) is[old] = fold_clients(r, type_of_class(old), c, 0, max_of);
    }
  }
  is[NPA_COMBINED_INDEX] = max_of(is[NPA_REQUIRED_INDEX], is[NPA_SUPPRESSIBLE_INDEX]);
  return max_of(is[NPA_COMBINED_INDEX], is[NPA_SUPPRESSIBLE2_INDEX]);
}

npa_resource_state sum_update(npa_resource *r, npa_client *c) {
  npa_resource_state *is = r->internal_state;
  vote v = read_vote(r, c, true);
  if (v.cls != kNoClass) {
    // No refold is needed: the old vote leaves the class it was counted in and the new one joins
    // the present class. Going from required 4 to suppressible 6 takes 4 off the first sum and
    // adds 6 to the second.
    is[v.type_changed ? old_class_of(v.cls) : v.cls] -= v.old_request;
    is[v.cls] += v.request;
  }
  is[NPA_COMBINED_INDEX] = is[NPA_REQUIRED_INDEX] + is[NPA_SUPPRESSIBLE_INDEX];
  return is[NPA_COMBINED_INDEX] + is[NPA_SUPPRESSIBLE2_INDEX];
}

// Counts the nonzero votes of each class instead of folding them, so the size of a vote does not
// matter. With two voters, the first to drop to 0 leaves the count at 1 and the class still asks
// for active_max; the second brings it to 0 and clears the class.
npa_resource_state binary_update(npa_resource *r, npa_client *c) {
  npa_resource_state *is = r->internal_state;
  npa_resource_state *count = &is[NPA_VOTE_COUNT_INDEX];
  vote v = read_vote(r, c, false);
  // A class takes active_max as it is when one of its votes changes; votes
  // of no class (limit-max, impulse) leave the aggregates as they are, so a
  // lowered cap shows as headroom rather than as a lower request.
  if (v.cls != kNoClass) {
    if (v.type_changed) {
      const int old = old_class_of(v.cls);
      if (v.old_request != 0) count[old]--;
      is[old] = count[old] ? r->active_max : 0;
    } else if (v.old_request != 0) {
      count[v.cls]--;
    }
    if (v.request != 0) count[v.cls]++;
    is[v.cls] = count[v.cls] ? r->active_max : 0;
  }
  is[NPA_COMBINED_INDEX] = max_of(is[NPA_REQUIRED_INDEX], is[NPA_SUPPRESSIBLE_INDEX]);
  return max_of(is[NPA_COMBINED_INDEX], is[NPA_SUPPRESSIBLE2_INDEX]);
}

npa_resource_state or_update(npa_resource *r, npa_client *c) {
  npa_resource_state *is = r->internal_state;
  vote v = read_vote(r, c, false);
  if (v.cls != kNoClass) {
    // Folded anew on each vote, since the aggregate cannot tell whether another client still holds
    // a bit. With 0b0011 and 0b0110, dropping the first to 0 leaves 0b0110.
    is[v.cls] = fold_clients(r, c->type, c, v.request, or_of);
    if (v.type_changed) {
      const int old = old_class_of(v.cls);
      is[old] = fold_clients(r, type_of_class(old), c, 0, or_of);
    }
  }
  is[NPA_COMBINED_INDEX] = is[NPA_REQUIRED_INDEX] | is[NPA_SUPPRESSIBLE_INDEX];
  return is[NPA_COMBINED_INDEX] | is[NPA_SUPPRESSIBLE2_INDEX];
}

npa_resource_state and_update(npa_resource *r, npa_client *c) {
  npa_resource_state *is = r->internal_state;
  // 1 is the neutral value for an and: a class left at 0 without any votes would force the
  // combined result to 0.
  if (r->sequence == 0) is[NPA_REQUIRED_INDEX] = is[NPA_SUPPRESSIBLE_INDEX] = is[NPA_SUPPRESSIBLE2_INDEX] = 1;
  vote v = read_vote(r, c, false);
  if (v.cls != kNoClass) {
    is[v.cls] = fold_clients(r, c->type, c, v.request ? 1 : 0, and_of);
    if (v.type_changed) {
      const int old = old_class_of(v.cls);
      // Starts at 1, so a class whose last voter has left no longer holds the result down.
      is[old] = fold_clients(r, type_of_class(old), c, 1, and_of);
    }
  }
  is[NPA_COMBINED_INDEX] = and_of(is[NPA_REQUIRED_INDEX], is[NPA_SUPPRESSIBLE_INDEX]);
  if (r->definition->attributes & NPA_RESOURCE_VECTOR_STATE)
    return and_of(is[NPA_COMBINED_INDEX], is[NPA_SUPPRESSIBLE2_INDEX]);
  return is[NPA_COMBINED_INDEX];
}

// Nothing is aggregated: the newest request becomes the state, whatever other clients asked for.
// For a vector client on a vector resource, the state is the number of elements, and the elements
// go into the buffer for that client type.
npa_resource_state identity_update(npa_resource *r, npa_client *c) {
  npa_resource_state *is = r->internal_state;
  const npa_work_request req = NPA_PENDING_REQUEST(c);
  const bool vector_client = c->type == NPA_CLIENT_VECTOR || c->type == NPA_CLIENT_SUPPRESSIBLE_VECTOR ||
                             c->type == NPA_CLIENT_SUPPRESSIBLE2_VECTOR;
  if ((r->definition->attributes & NPA_RESOURCE_VECTOR_STATE) && vector_client) {
    // Here max is a number of elements, so this bounds the copy below before anything is changed.
    if (req.state > r->definition->max) ERR_FATAL(r, req.state, r->definition->max);
    r->active_max = r->request_state = req.state;
    npa_resource_state *buffer = c->type == NPA_CLIENT_VECTOR                ? r->required_state_vector
                                 : c->type == NPA_CLIENT_SUPPRESSIBLE_VECTOR ? r->suppressible_state_vector
                                                                             : r->suppressible2_state_vector;
    // An empty request skips the copy, because memcpy needs valid pointers even for zero bytes.
    if (req.state) memcpy(buffer, req.vector, req.state * sizeof *buffer);
    r->state_vector = buffer;
    // A suppressible2 vector leaves the semiactive vector as it was, just as a scalar
    // suppressible2 request leaves the combined aggregate.
    if (c->type != NPA_CLIENT_SUPPRESSIBLE2_VECTOR) r->semiactive_state_vector = buffer;
    return req.state;
  }
  // Other client types, including vector clients on a scalar resource, change no aggregate, but
  // their request is still returned as the state.
  switch (c->type) {
  case NPA_CLIENT_REQUIRED: is[NPA_REQUIRED_INDEX] = is[NPA_COMBINED_INDEX] = req.state; break;
  case NPA_CLIENT_SUPPRESSIBLE: is[NPA_SUPPRESSIBLE_INDEX] = is[NPA_COMBINED_INDEX] = req.state; break;
  case NPA_CLIENT_SUPPRESSIBLE2: is[NPA_SUPPRESSIBLE2_INDEX] = req.state; break;
  default: break;
  }
  return req.state;
}

// Votes are ignored, and a changed active_max takes effect at the next update.
npa_resource_state always_on_update(npa_resource *r, npa_client *) {
  npa_resource_state *is = r->internal_state;
  for (uint32_t k = 0; k <= NPA_COMBINED_INDEX; k++) is[k] = r->active_max;
  return r->active_max;
}

// An impulse carries no vote: the state already requested is returned and the aggregates stay
// untouched.
npa_resource_state impulse_update(npa_resource *r, npa_client *) { return r->request_state; }

// This plug-in supports no client type, so an update is a fatal error.
npa_resource_state no_client_update(npa_resource *r, npa_client *c) { ERR_FATAL(r, c, 0); }

void no_client_create(npa_client *c) {
  c->resource = nullptr;
  c->resource_data = nullptr;
}

}  // namespace

extern "C" {

// kScalarClients also admits types that vote in no class, such as limit-max and impulse; for those
// the result is recomputed from the aggregates without a vote being added.
const npa_resource_plugin npa_plugin_min = {
    .update_fcn = min_update,
    .supported_clients = kScalarClients,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};
const npa_resource_plugin npa_plugin_max = {
    .update_fcn = max_update,
    .supported_clients = kScalarClients,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};
const npa_resource_plugin npa_plugin_sum = {
    .update_fcn = sum_update,
    .supported_clients = kScalarClients,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};
const npa_resource_plugin npa_plugin_binary = {
    .update_fcn = binary_update,
    .supported_clients = kScalarClients,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};
const npa_resource_plugin npa_plugin_or = {
    .update_fcn = or_update,
    .supported_clients = kScalarClients,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};
const npa_resource_plugin npa_plugin_and = {
    .update_fcn = and_update,
    .supported_clients = kScalarClients,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};
// Every type bit is set, which also lets in the vector clients that kScalarClients leaves out.
const npa_resource_plugin npa_plugin_identity = {
    .update_fcn = identity_update,
    .supported_clients = 0xFFFFFFFFu,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};
const npa_resource_plugin npa_plugin_always_on = {
    .update_fcn = always_on_update,
    .supported_clients = kScalarClients,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};
const npa_resource_plugin npa_plugin_impulse = {
    .update_fcn = impulse_update,
    .supported_clients = NPA_CLIENT_IMPULSE,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};
const npa_resource_plugin npa_plugin_no_client = {
    .update_fcn = no_client_update,
    .supported_clients = 0,
    .create_client_fcn = no_client_create,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};

}

// hostBridge: the page's one way to the shell, put into the local page before its own script. The
// shell calls this function expression with the channel's token.
//
// Everything goes through one script message channel ("mavrel") that answers each message: a JSON
// text {token, cmd, args}, answered with a JSON text {"ok": answer} or {"err": text}. A long
// reply comes instead as {"fetch": key}: the reply itself is fetched once from
// mavrel://app/answer/<key>. The token,
// known only to this script, is how the shell tells the local page's own calls from messages
// posted by any other document.
//
// hostBridge.poll(cmd, args) is for calls that the page repeats without changing anything (its poll
// of the state): the message also carries {poll: {doc, held}}, this document's id and the number
// of the answer it holds for that call, and the shell answers with the whole answer numbered
// {"ok", "seq"}, with {"same": n}, or with the changes since answer n ({"changes", "base", "seq"}).
// The answers are kept frozen (what they hold within a few tasks of their arrival), and an answer
// rebuilt from changes shares what did not change with the one before. It resolves with
// {answer, version}: the version changes whenever the answer's text does. The answer was made
// after the call.
(function (token) {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.mavrel;
  if (!channel || window.hostBridge) return;

  function textOf(e) {
    if (typeof e === 'string') return e;
    if (e && e.message !== undefined) return String(e.message);
    return String(e);
  }
  var has = function (o, key) { return Object.prototype.hasOwnProperty.call(o, key); };

  // A long answer does not come in the reply: the reply names it, and it is fetched once from the
  // page's own origin.
  function send(message) {
    var text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(textOf(e));
    }
    return channel.postMessage(text).then(function (reply) {
      var answer = JSON.parse(reply);
      if (!has(answer, 'fetch')) return answer;
      return fetch('mavrel://app/answer/' + answer.fetch).then(function (response) {
        if (!response.ok) throw 'refused: the answer could not be fetched';
        return response.text();
      }).then(JSON.parse);
    }).catch(function (e) {
      throw textOf(e);
    });
  }

  function invoke(cmd, args) {
    return send({ token: token, cmd: String(cmd), args: args === undefined ? null : args }).then(function (answer) {
      if (has(answer, 'ok')) return answer.ok;
      throw answer.err;
    });
  }

  var doc = Array.prototype.map.call(crypto.getRandomValues(new Uint32Array(4)), function (n) {
    return n.toString(16);
  }).join('');
  var held = new Map();  // call -> { seq, value }: the last answer of each repeated call

  // An answer is frozen at once and what it holds soon after, a slice at a time between the
  // page's own tasks, from the frame after it arrived: a queue of 100,000 items is 200,000 objects
  // (and freezing a list that long takes a tenth of a second at once), which the frame that shows
  // the first rows need not wait for. Only the page's own code could change them meanwhile.
  var unfrozen = [];  // [object or list, its keys (null for a list), the next member, frozen yet]
  var freezing = false;
  var isObject = function (v) { return v !== null && typeof v === 'object'; };
  function freezeSoon(value, now) {
    unfrozen.push([value, Array.isArray(value) ? null : Object.keys(value), 0, now]);
    if (!freezing) {
      freezing = true;
      afterNextFrame(freezeSome);
    }
    return value;
  }
  // A page that is not shown makes no frames: then a short wait stands for one.
  function afterNextFrame(f) {
    var started = false;
    var go = function () {
      if (started) return;
      started = true;
      setTimeout(f, 0);
    };
    requestAnimationFrame(go);
    setTimeout(go, 250);
  }
  function freeze(value) {
    if (!isObject(value) || Object.isFrozen(value)) return value;
    Object.freeze(value);
    return freezeSoon(value, true);
  }
  function freezeSome() {
    var end = performance.now() + 8;
    for (var n = 1; unfrozen.length > 0 && (n % 512 !== 0 || performance.now() < end); n++) {
      var top = unfrozen[unfrozen.length - 1];
      if (!top[3]) {
        Object.freeze(top[0]);
        top[3] = true;
      }
      var count = top[1] === null ? top[0].length : top[1].length;
      if (top[2] >= count) {
        unfrozen.pop();
        continue;
      }
      var i = top[2]++;
      freeze(top[0][top[1] === null ? i : top[1][i]]);
    }
    if (unfrozen.length > 0) setTimeout(freezeSome, 0);
    else freezing = false;
  }
  function define(object, key, value) {
    Object.defineProperty(object, key, { value: value, enumerable: true, writable: true, configurable: true });
  }
  function rebuildList(list, runs) {
    var out = [];
    runs.forEach(function (run) {
      if (run.length === 2) {
        if (!Array.isArray(list) || run[0] + run[1] > list.length) throw new Error('no such elements');
        for (var i = run[0]; i < run[0] + run[1]; i++) out.push(list[i]);
      } else {
        run[0].forEach(function (value) { out.push(value); });
      }
    });
    return freezeSoon(out, false);
  }
  function rebuild(base, changes) {
    var out = {};
    changes.forEach(function (member) {
      var key = member[0];
      if (member.length === 1) {
        if (!has(base, key)) throw new Error('no such member');
        define(out, key, base[key]);
      } else if (member.length === 2) {
        define(out, key, freeze(member[1]));
      } else {
        define(out, key, rebuildList(base[key], member[2]));
      }
    });
    return Object.freeze(out);
  }

  // One request per repeated call is on its way at a time; the polls made meanwhile share the one
  // request that follows it, so a slow answer never piles requests up behind it.
  var calls = new Map();  // call -> { busy, waiters }

  function ask(call, cmd, sent, again) {
    var mine = held.get(call);
    var message = { token: token, cmd: cmd, args: sent, poll: { doc: doc, held: mine ? mine.seq : 0 } };
    return send(message).then(function (answer) {
      if (!has(answer, 'ok') && has(answer, 'err')) throw answer.err;
      var now = held.get(call);
      var next = null;
      if (has(answer, 'ok')) {
        next = { seq: answer.seq, value: freeze(answer.ok) };
      } else if (now && has(answer, 'same') && answer.same === now.seq) {
        next = now;
      } else if (now && has(answer, 'changes') && answer.base === now.seq) {
        try {
          next = { seq: answer.seq, value: rebuild(now.value, answer.changes) };
        } catch (e) {
          next = null;
        }
      }
      if (next === null) {
        // Replies arrive in the order the shell makes them, so this does not happen; should it,
        // the page asks once more for the whole answer.
        held.delete(call);
        if (again) throw 'refused: answer out of order';
        return ask(call, cmd, sent, true);
      }
      held.set(call, next);
      return { answer: next.value, version: String(next.seq) };
    });
  }

  function start(call, cmd, sent) {
    var state = calls.get(call);
    state.busy = true;
    var request = ask(call, cmd, sent, false);
    request.then(after, after);
    function after() {
      var waiters = state.waiters;
      state.waiters = null;
      if (!waiters) {
        state.busy = false;
        return;
      }
      start(call, cmd, sent).then(function (result) {
        waiters.forEach(function (w) { w.resolve(result); });
      }, function (e) {
        waiters.forEach(function (w) { w.reject(e); });
      });
    }
    return request;
  }

  function poll(cmd, args) {
    var sent = args === undefined ? null : args;
    var call = String(cmd) + '\n' + JSON.stringify(sent);
    var state = calls.get(call);
    if (!state) calls.set(call, state = { busy: false, waiters: null });
    if (!state.busy) return start(call, String(cmd), sent);
    return new Promise(function (resolve, reject) {
      (state.waiters = state.waiters || []).push({ resolve: resolve, reject: reject });
    });
  }

  var listeners = Object.create(null);
  function listen(event, handler) {
    var first = !listeners[event];
    (listeners[event] = listeners[event] || []).push(handler);
    if (first) invoke('shell:event.listen', { event: event }).catch(function () {});
  }
  function emit(event, payload) {
    (listeners[event] || []).slice().forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  var bridge = {
    invoke: invoke,
    poll: poll,
    onDragDrop: function (handler) {
      if (typeof handler === 'function') listen('drag-drop', handler);
    }
  };
  Object.defineProperty(window, 'hostBridge', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__mavrelHostEmit', { value: emit });
})

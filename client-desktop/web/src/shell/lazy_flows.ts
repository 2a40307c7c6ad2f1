// Flow modules loaded on first need. Until its module has been loaded, such a flow is answered by
// stand-ins: its pages' load tasks, its user actions, its direct handlers and its flow hooks. The
// first call of any stand-in loads the module and lets it install its flows, which replaces every
// stand-in, and then hands the call on to the module's own handler. Showing one of the flow's
// pages loads the module in the background, so that the page's buttons answer at once. A load
// that fails is tried again on the next call. The flows' state is bound to the session, so a call
// whose session ended while the module was loading ends as stale (AUTH_OPERATION_STALE), as the
// module's session reset would have ended it.
import { assertCurrentSession, currentSessionGeneration } from '../auth/session_state';
import { flowHooks, setFlowHooks, type FlowHooks } from './flow_hooks';
import {
  actionHandler,
  addPageFlowLoader,
  directHandler,
  pageLoader,
  setActionHandler,
  setDirectHandler,
  setPageLoader,
  type Operation,
} from './pages';
import { runBackgroundTask } from './wrappers';

/** The flow hooks a stand-in can answer: those whose callers wait for a promise or for nothing. */
export type DeferrableHook = {
  [K in keyof FlowHooks]: ReturnType<FlowHooks[K]> extends Promise<unknown> | void ? K : never;
}[keyof FlowHooks];

export interface LazyFlows {
  /** For logs and failures: "<name>-flows". */
  name: string;
  /** Imports the module and installs its flows (every page loader, action, handler and hook named below). */
  load: () => Promise<void>;
  /** Pages whose showing loads the module. */
  pages?: readonly string[];
  /** Pages whose load task the module brings. */
  pageLoaders?: readonly string[];
  actions?: readonly string[];
  direct?: readonly string[];
  hooks?: readonly DeferrableHook[];
}

/** `load` run once; a failed load is forgotten so that the next call tries again. */
export function loadOnce(load: () => Promise<void>): () => Promise<void> {
  let loading: Promise<void> | null = null;
  return () => {
    loading ??= load().catch((error: unknown) => {
      loading = null;
      throw error;
    });
    return loading;
  };
}

/** Installs the stand-ins of a flow module; returns its (once-only) loader. */
export function installLazyFlows(flows: LazyFlows): () => Promise<void> {
  const loadModule = loadOnce(flows.load);
  const load = async () => {
    const generation = currentSessionGeneration();
    await loadModule();
    assertCurrentSession(generation);
  };
  const missing = (kind: string, name: string) => new Error(`${flows.name}-flows installed no ${kind} "${name}"`);

  for (const pageId of flows.pages ?? []) addPageFlowLoader(pageId, loadModule);
  for (const pageId of flows.pageLoaders ?? []) {
    const standIn: Operation = async () => {
      await load();
      const own = pageLoader(pageId);
      if (!own || own === standIn) throw missing('page loader', pageId);
      return own();
    };
    setPageLoader(pageId, standIn);
  }
  for (const name of flows.actions ?? []) {
    const standIn: Operation = async () => {
      await load();
      const own = actionHandler(name);
      if (!own || own === standIn) throw missing('action', name);
      return own();
    };
    setActionHandler(name, standIn);
  }
  for (const name of flows.direct ?? []) {
    const standIn = (event: Event) => {
      runBackgroundTask(`${flows.name}-flows`, async () => {
        await load();
        const own = directHandler(name);
        if (!own || own === standIn) throw missing('handler', name);
        return own(event);
      });
    };
    setDirectHandler(name, standIn);
  }
  const hooks: Partial<Record<DeferrableHook, unknown>> = {};
  for (const name of flows.hooks ?? []) {
    const standIn = async (...args: unknown[]) => {
      await load();
      const own = flowHooks[name] as unknown;
      if (own === standIn) throw missing('flow hook', name);
      return (own as (...values: unknown[]) => unknown)(...args);
    };
    hooks[name] = standIn;
  }
  setFlowHooks(hooks as Partial<FlowHooks>);
  return loadModule;
}

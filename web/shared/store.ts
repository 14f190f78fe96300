// A minimal value store that meets the Svelte store contract (`subscribe`
// returns an unsubscribe), so components can read it as `$store` while the
// modules that own it stay framework-free.

export type Subscriber<T> = (value: T) => void;

export interface Readable<T> {
  subscribe(subscriber: Subscriber<T>): () => void;
  get(): T;
}

export interface Writable<T> extends Readable<T> {
  set(value: T): void;
}

export function writable<T>(initial: T): Writable<T> {
  let current = initial;
  const subscribers = new Set<Subscriber<T>>();
  return {
    get: () => current,
    set(value) {
      if (Object.is(value, current)) return;
      current = value;
      for (const subscriber of [...subscribers]) subscriber(current);
    },
    subscribe(subscriber) {
      subscribers.add(subscriber);
      subscriber(current);
      return () => subscribers.delete(subscriber);
    },
  };
}

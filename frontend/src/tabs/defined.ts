// The fields of a partial record that carry a value, so absent ones keep their defaults.
export function defined<T extends object>(values: Partial<T> | undefined): Partial<T> {
  return Object.fromEntries(Object.entries(values ?? {}).filter(([, v]) => v !== undefined)) as Partial<T>
}

// Shared helpers of the record classes: building from a plain value or JSON text, and
// turning nested plain values into instances of the named record classes.
export type Source = unknown

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Fields = Record<string, any>

export function parseSource(source: Source): Fields {
  if (typeof source === 'string') return JSON.parse(source) as Fields
  if (source === null || source === undefined) return {}
  return source as Fields
}

type RecordClass = new (source?: Source) => unknown

// An absent or empty value stays as it is; a list is converted item by item; an object
// becomes an instance of the class (or, as a map, each of its values does).
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function convertValues(a: any, cls: RecordClass, asMap = false): any {
  if (!a) return a
  if (Array.isArray(a)) return a.map((item) => convertValues(item, cls))
  if (typeof a === 'object') {
    if (asMap) {
      for (const key of Object.keys(a)) a[key] = new cls(a[key])
      return a
    }
    return new cls(a)
  }
  return a
}

// Base of the records that hold other records. The operation is static so that an
// instance is a bag of fields only, the same shape as the plain value it was made from.
export class Nested {
  static convertValues = convertValues
}

// Records of the back end's version package as they cross the boundary.
import { parseSource, type Source } from './record'

export class VersionInfo {
  version: string
  buildDate: string
  os: string
  arch: string

  static createFrom(source: Source = {}): VersionInfo {
    return new VersionInfo(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.version = s['version']
    this.buildDate = s['buildDate']
    this.os = s['os']
    this.arch = s['arch']
  }
}

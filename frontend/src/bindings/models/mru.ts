// Records of the back end's mru package as they cross the boundary.
import { parseSource, type Source } from './record'

export class MRUEntry {
  LastUpdated: string
  Title: string
  ID: string
  ProjectID: string

  static createFrom(source: Source = {}): MRUEntry {
    return new MRUEntry(source)
  }

  constructor(source: Source = {}) {
    const s = parseSource(source)
    this.LastUpdated = s['LastUpdated']
    this.Title = s['Title']
    this.ID = s['ID']
    this.ProjectID = s['ProjectID']
  }
}

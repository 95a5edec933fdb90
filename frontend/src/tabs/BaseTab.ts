import { nanoid } from 'nanoid'

// Every tab of the frame derives from this: identity, the active flag and the title.
export class BaseTab {
  // 21 characters of A-Z, a-z, 0-9, "_" and "-".
  readonly id: string = nanoid()
  active = false

  get title(): string {
    return this.getTitle()
  }

  getTitle(): string {
    return 'Net Tab'
  }

  getType(): string {
    return 'none'
  }
}

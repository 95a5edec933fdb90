// Wrappers of the bound methods of ProjectsService that the page calls.
import { callBound } from '../call'
import type * as context from '../models/context'
import type * as project from '../models/project'

export function AddContextFolder(a0: string, a1: string, a2: context.FolderInclusionMode, a3: context.PatternSettings): Promise<void> {
  return callBound('ProjectsService', 'AddContextFolder', [a0, a1, a2, a3])
}

export function AddInstruction(a0: string, a1: string): Promise<string> {
  return callBound('ProjectsService', 'AddInstruction', [a0, a1])
}

export function AddMemory(a0: string, a1: string): Promise<string> {
  return callBound('ProjectsService', 'AddMemory', [a0, a1])
}

export function CreateProject(a0: string, a1: string): Promise<project.Project> {
  return callBound('ProjectsService', 'CreateProject', [a0, a1])
}

export function DeleteInstruction(a0: string, a1: string): Promise<void> {
  return callBound('ProjectsService', 'DeleteInstruction', [a0, a1])
}

export function DeleteMemory(a0: string, a1: string): Promise<void> {
  return callBound('ProjectsService', 'DeleteMemory', [a0, a1])
}

export function DeleteProject(a0: string): Promise<void> {
  return callBound('ProjectsService', 'DeleteProject', [a0])
}

export function EstimateFolderTokens(a0: string, a1: string, a2: string[], a3: string[]): Promise<number> {
  return callBound('ProjectsService', 'EstimateFolderTokens', [a0, a1, a2, a3])
}

export function GetFolderPreview(a0: string, a1: string, a2: string[], a3: string[]): Promise<context.FolderPreview> {
  return callBound('ProjectsService', 'GetFolderPreview', [a0, a1, a2, a3])
}

export function GetProjectDefaultModel(a0: string): Promise<string> {
  return callBound('ProjectsService', 'GetProjectDefaultModel', [a0])
}

export function GetProjectMCPToolSelection(a0: string): Promise<project.MCPToolSelection> {
  return callBound('ProjectsService', 'GetProjectMCPToolSelection', [a0])
}

export function ListContextFolders(a0: string): Promise<context.ContextFolder[]> {
  return callBound('ProjectsService', 'ListContextFolders', [a0])
}

export function ListInstructions(a0: string): Promise<context.InstructionItem[]> {
  return callBound('ProjectsService', 'ListInstructions', [a0])
}

export function ListMemories(a0: string): Promise<context.MemoryItem[]> {
  return callBound('ProjectsService', 'ListMemories', [a0])
}

export function ListProjects(): Promise<project.ProjectSummary[]> {
  return callBound('ProjectsService', 'ListProjects', [])
}

export function LoadProject(a0: string): Promise<project.Project> {
  return callBound('ProjectsService', 'LoadProject', [a0])
}

export function RefreshProjectFolderTokens(a0: string, a1: number): Promise<number> {
  return callBound('ProjectsService', 'RefreshProjectFolderTokens', [a0, a1])
}

export function RemoveContextFolder(a0: string, a1: string): Promise<void> {
  return callBound('ProjectsService', 'RemoveContextFolder', [a0, a1])
}

export function SaveProjectContext(a0: string, a1: context.ProjectContext): Promise<void> {
  return callBound('ProjectsService', 'SaveProjectContext', [a0, a1])
}

export function SetProjectDefaultModel(a0: string, a1: string): Promise<void> {
  return callBound('ProjectsService', 'SetProjectDefaultModel', [a0, a1])
}

export function ToggleProjectFolderVisibility(a0: string, a1: number): Promise<boolean> {
  return callBound('ProjectsService', 'ToggleProjectFolderVisibility', [a0, a1])
}

export function UpdateContextFolderSettings(a0: string, a1: string, a2: context.FolderInclusionMode, a3: context.PatternSettings): Promise<void> {
  return callBound('ProjectsService', 'UpdateContextFolderSettings', [a0, a1, a2, a3])
}

export function UpdateInstruction(a0: string, a1: string, a2: string): Promise<void> {
  return callBound('ProjectsService', 'UpdateInstruction', [a0, a1, a2])
}

export function UpdateMemory(a0: string, a1: string, a2: string): Promise<void> {
  return callBound('ProjectsService', 'UpdateMemory', [a0, a1, a2])
}

export function UpdateProject(a0: string, a1: project.UpdateProjectData): Promise<project.Project> {
  return callBound('ProjectsService', 'UpdateProject', [a0, a1])
}

export function UpdateProjectMCPToolSelection(a0: project.UpdateMCPToolSelectionRequest): Promise<void> {
  return callBound('ProjectsService', 'UpdateProjectMCPToolSelection', [a0])
}
